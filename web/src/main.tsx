import "./fonts";
import "./styles/tokens.css";
import "./styles/kit.css";
import "./styles/app.css";
import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { createBridge } from "./bridge/bridge";
import { runsInShell, shellTransport } from "./bridge/shell";
import { AppRoot } from "./frame/AppRoot";
import { BrowserPreviewBackend } from "./preview/BrowserPreviewBackend";
import { ComponentGallery } from "./preview/ComponentGallery";
import { createMockControl } from "./preview/control";
import { installPageDrop } from "./preview/drop";
import { AppStore } from "./store/store";
import { StoreProvider } from "./store/StoreProvider";

function PageDrop({ store }: { store: AppStore }) {
  useEffect(() => installPageDrop(store), [store]);
  return null;
}

const root = createRoot(document.getElementById("root")!);
if (runsInShell()) {
  const store = new AppStore(createBridge(shellTransport(window.__corvelShell!)));
  root.render(
    <StrictMode>
      <StoreProvider store={store}>
        <AppRoot />
      </StoreProvider>
    </StrictMode>,
  );
} else if (new URLSearchParams(window.location.search).get("gallery") === "1") {
  root.render(
    <StrictMode>
      <ComponentGallery />
    </StrictMode>,
  );
} else {
  const backend = new BrowserPreviewBackend();
  const store = new AppStore(createBridge(backend));
  window.__corvelMock = createMockControl(backend, store);
  root.render(
    <StrictMode>
      <StoreProvider store={store}>
        <AppRoot dropHandler={<PageDrop store={store} />} />
      </StoreProvider>
    </StrictMode>,
  );
}

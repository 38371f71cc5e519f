import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { BackendBridge } from "../bridge/bridge";
import type { ModelInfo } from "../bridge/contract";
import { initialState } from "../store/state";
import { AppStore } from "../store/store";
import { StoreProvider, useStore } from "../store/StoreProvider";
import { MainMenu } from "./MainMenu";
import { StudioHome } from "./StudioHome";

const model = (status: ModelInfo["status"]): ModelInfo => ({ id: "denoise", name: "Denoise", features: [], sizeBytes: 1, status, bytesDownloaded: 0 });

function storeWith(models: ModelInfo[]) {
  const s = initialState();
  const bridge = new Proxy(
    {},
    {
      get: (_t, method) =>
        method === "on"
          ? async () => () => {}
          : async () =>
              method === "getAppState"
                ? { workspaces: s.workspaces, settings: s.settings, models, job: null, hardwareError: null, version: "0.9.2" }
                : method === "listHistory"
                  ? { entries: [], runningExport: null }
                  : null,
    },
  ) as BackendBridge;
  return new AppStore(bridge);
}

async function renderFrame(models: ModelInfo[]) {
  const store = storeWith(models);
  render(
    <StoreProvider store={store}>
      <MainMenu />
      <StudioHome studio="image" />
    </StoreProvider>,
  );
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return store;
}

describe("frame", () => {
  it("reads MODEL READY and disables the first-run link when every model is downloaded", async () => {
    await renderFrame([model("downloaded")]);
    expect(screen.getByText("MODEL READY")).toBeTruthy();
    const link = screen.getByRole("button", { name: "Settings → AI models → Download all" }) as HTMLButtonElement;
    expect(link.disabled).toBe(true);
    expect(link.title).toBe("All models are downloaded.");
  });

  it("reads IDLE with an empty model list", async () => {
    await renderFrame([]);
    expect(screen.getByText("IDLE")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Settings → AI models → Download all" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("refuses to be read outside the store's provider", () => {
    function Reader() {
      useStore();
      return null;
    }
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Reader />)).toThrow("Store is not available");
    } finally {
      console.error = quiet;
    }
  });
});

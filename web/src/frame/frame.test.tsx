import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { HistoryEntry, ModelInfo } from "../bridge/contract";
import { initialState } from "../store/state";
import { renderWithStore, storeWith } from "../test-support/store";
import { useStore } from "../store/StoreProvider";
import { MainMenu } from "./MainMenu";
import { StudioHome } from "./StudioHome";
import { ToastDock } from "./ToastDock";

const model = (status: ModelInfo["status"]): ModelInfo => ({ id: "denoise", name: "Denoise", features: [], sizeBytes: 1, status, bytesDownloaded: 0 });

async function renderFrame(models: ModelInfo[]) {
  const store = storeWith({ models });
  await renderWithStore(
    store,
    <>
      <MainMenu />
      <StudioHome studio="image" />
    </>,
  );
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

describe("exported notice", () => {
  const entry = {
    id: "e1",
    module: "image",
    feature: "upscale",
    options: { feature: "upscale", scale: 2 },
    exportPath: "/p/beach_upscale-2x.png",
    exportName: "beach_upscale-2x.png",
    originalPath: "/p/beach.png",
    originalName: "beach.png",
    outputWidth: 20,
    outputHeight: 20,
    format: "png",
    sizeBytes: 10,
    createdAt: "2026-01-01T00:00:00Z",
    thumbnail: null,
    exportMissing: false,
    originalMissing: false,
  } as HistoryEntry;
  const notice = () => screen.queryByText("beach_upscale-2x.png");

  it("shows only in its own studio and ends at the next action there", async () => {
    const store = storeWith({}, { setFeature: { ...initialState().workspaces.image }, getFeatures: [] });
    await renderWithStore(store, <ToastDock />);
    act(() => store.openStudio("image"));
    act(() => store.pushToast({ kind: "exported", module: "image", entry }));
    expect(notice()).not.toBeNull();
    act(() => store.openStudio("audio"));
    expect(notice()).toBeNull();
    act(() => store.openScreen("settings"));
    expect(notice()).toBeNull();
    act(() => store.openStudio("image"));
    expect(notice()).not.toBeNull();
    // An action in another studio leaves it; one in its own studio ends it.
    await act(() => store.setFeature("audio", { feature: "trim", minPause: "1", silence: "medium" }));
    expect(notice()).not.toBeNull();
    await act(() => store.setFeature("image", { feature: "upscale", scale: 4 }));
    expect(notice()).toBeNull();
  });
});

import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { DisplayImage, FileInfo, ImageFileInfo, Workspace } from "../../bridge/contract";
import { emptyWorkspace } from "../../store/state";
import { StoreProvider, useStore } from "../../store/StoreProvider";
import { renderWithStore, storeWith } from "../../test-support/store";
import { StudioView } from "../StudioView";
import type { Comparison } from "./panel";
import { Viewer, type ViewerProps } from "./Viewer";

const picture = (url: string, width: number, height: number): DisplayImage => ({ url, width, height });

async function renderViewer(props: Pick<ViewerProps, "fileKey" | "source" | "comparison">) {
  const store = storeWith();
  const ui = (p: typeof props) => (
    <StoreProvider store={store}>
      <Viewer studio="image" enhancedStamp="Enhanced" outdated={false} sourceStamp={null} dimmed={false} {...p} />
    </StoreProvider>
  );
  const r = render(ui(props));
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return {
    store,
    /** Shows other pictures, with whatever else changes in the same update. */
    async show(next: typeof props, alongside = () => {}) {
      await act(async () => {
        alongside();
        r.rerender(ui(next));
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    },
  };
}

const shownUrls = () => [...document.querySelectorAll(".ty-viewer img")].map((img) => img.getAttribute("src"));

describe("viewer pictures", () => {
  const decode = HTMLImageElement.prototype.decode;
  afterEach(() => {
    HTMLImageElement.prototype.decode = decode;
  });

  it("draws a newly opened picture centred from its first frame to the end of the import", async () => {
    const opened = (id: string, width: number, height: number): Workspace => ({
      ...emptyWorkspace("image"),
      file: { id, module: "image", name: `${id}.png`, width, height, display: picture(`${id}.png`, width, height) } as unknown as FileInfo,
    });
    const store = storeWith(
      { workspaces: { image: opened("a", 400, 400), video: emptyWorkspace("video"), audio: emptyWorkspace("audio") } },
      {
        // The back end announces the new workspace before it answers.
        requestImport: () => {
          store.storeWorkspace(opened("b", 1600, 500));
          return { status: "imported", workspace: opened("b", 1600, 500) };
        },
      },
    );
    const OpenImage = () => {
      const ws = useStore().state.workspaces.image;
      return ws.file ? (
        <Viewer studio="image" fileKey={ws.file.id} source={ws.file.display} comparison={null} enhancedStamp="Enhanced" outdated={false} sourceStamp={null} dimmed={false} />
      ) : null;
    };
    await renderWithStore(store, <OpenImage />);
    // The port is 800 × 500 until measured: 400 × 400 fits at 125 % (x 150), 1600 × 500 at 50 % (y 125).
    const layer = () => document.querySelector<HTMLElement>(".ty-viewer__layer")!;
    expect(layer().style.transform).toBe("translate(150px, 0px) scale(1.25)");
    const records: MutationRecord[] = [];
    const seen = new MutationObserver((list) => records.push(...list));
    seen.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["style"], attributeOldValue: true });
    await act(async () => {
      await store.importPath("image", "/m/b.png");
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    records.push(...seen.takeRecords());
    seen.disconnect();
    const drawn = records
      .filter((r) => (r.target as Element).classList.contains("ty-viewer__layer"))
      .map((r) => /transform: ([^;]*)/.exec(r.oldValue ?? "")?.[1]);
    expect(shownUrls()).toEqual(["b.png"]);
    expect(layer().style.transform).toBe("translate(0px, 125px) scale(0.5)");
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.filter((t) => t !== "translate(150px, 0px) scale(1.25)")).toEqual([]);
  });

  it("keeps the source up until both sides of a finished preview are decoded", async () => {
    const waiting: (() => void)[] = [];
    HTMLImageElement.prototype.decode = () => new Promise<void>((resolve) => waiting.push(resolve));
    const v = await renderViewer({ fileKey: "a", source: picture("src.png", 400, 300), comparison: null });
    const comparison: Comparison = {
      before: picture("orig.png", 400, 300),
      after: picture("enh.png", 800, 600),
      label: null,
      preview: null,
      compare: null,
    };
    await v.show({ fileKey: "a", source: picture("src.png", 400, 300), comparison });
    expect(shownUrls()).toEqual(["src.png"]);
    expect(document.querySelector(".ty-stamp--right")).toBeNull();
    await act(async () => {
      waiting.forEach((resolve) => resolve());
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(shownUrls()).toEqual(["orig.png", "enh.png"]);
    expect(document.querySelector(".ty-stamp--right")?.textContent).toBe("Enhanced");
  });
});

describe("toolbar zoom keys at Fit", () => {
  // The port is 800 × 500 until measured: 9600 × 6400 fits at 7.8125 %, 416 × 260 at 192.3 %.
  it.each([
    [9600, 6400, "Zoom out", "fit"],
    [9600, 6400, "Zoom in", 10],
    [416, 260, "Zoom in", 200],
    [416, 260, "Zoom out", 150],
  ])("a %s × %s picture at Fit: %s gives %s", async (width, height, key, zoom) => {
    const file: ImageFileInfo = {
      id: "a",
      module: "image",
      path: "/p/a.png",
      name: "a.png",
      width,
      height,
      sizeBytes: 1000,
      display: picture("a.png", width, height),
      format: "png",
      megapixels: (width * height) / 1e6,
      hasAlpha: false,
    };
    const store = storeWith(
      { workspaces: { image: { ...emptyWorkspace("image"), file }, video: emptyWorkspace("video"), audio: emptyWorkspace("audio") } },
      { getFeatures: [] },
    );
    const OpenImage = () => (useStore().state.workspaces.image.file ? <StudioView studio="image" /> : null);
    await renderWithStore(store, <OpenImage />);
    fireEvent.click(screen.getByRole("button", { name: key }));
    expect(store.getState().viewer.image.zoom).toBe(zoom);
  });
});

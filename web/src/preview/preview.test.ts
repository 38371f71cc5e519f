import { describe, expect, it } from "vitest";
import type { FeatureOptions, HistoryList } from "../bridge/contract";
import { optionsLabel } from "../format/labels";
import { BrowserPreviewBackend } from "./BrowserPreviewBackend";
import { frameCaption } from "./media";

const history = async (b: BrowserPreviewBackend) => (await b.invoke("list_history", { request: { module: "image" } })) as HistoryList;
const label = (options: Record<string, unknown>) => optionsLabel(options as unknown as FeatureOptions);

describe("preview mode tells the truth about itself", () => {
  it("numbers generated frames as the frame picker does", () => {
    expect(frameCaption(0, 360)).toBe("frame 0 / 359");
    expect(frameCaption(359, 360)).toBe("frame 359 / 359");
    expect(frameCaption(0, 1)).toBe("frame 0 / 0");
  });

  it("labels the demo's denoise exports as denoise, at the size a denoise keeps", async () => {
    const b = new BrowserPreviewBackend();
    await b.seedStudioHomeDemo();
    const byName = new Map((await history(b)).entries.map((e) => [e.exportName, e]));
    expect(label(byName.get("portrait_denoise.jpg")!.options)).toBe("Denoise");
    expect(byName.get("portrait_denoise.jpg")!.outputWidth).toBe(1200);
    expect(label(byName.get("harbour-at-dusk_upscale-2x.jpg")!.options)).toBe("Upscale 2×");
    expect(byName.get("harbour-at-dusk_upscale-2x.jpg")!.outputWidth).toBe(2400);
  });

  it("records a held export of another feature with that feature's options", async () => {
    const b = new BrowserPreviewBackend();
    await b.seedStudioHomeDemo();
    b.setRunningJob({ type: "export", module: "image", feature: "denoise" });
    b.completeRunningJob();
    const [newest] = (await history(b)).entries;
    expect(newest.feature).toBe("denoise");
    expect(label(newest.options)).toBe("Denoise");
  });
});

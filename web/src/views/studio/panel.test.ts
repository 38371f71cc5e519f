import { describe, expect, it } from "vitest";
import type { AudioFileInfo, FeatureAvailability, FeatureOptions, FileInfo, ModelInfo, Preview, Studio, TrimPause, Workspace } from "../../bridge/contract";
import { emptyWorkspace } from "../../store/state";
import { lanesFor, listenOptions, nextListenMode, resultCurrent, trimSummary } from "../audio/listen";
import { comparisonFor, missingModel, optionsForFeature, panelBlockReason, previewMatches } from "./panel";

const img = { url: "a", width: 10, height: 10 };
const preview = (options: FeatureOptions, frameIndex: number | null = null): Preview => ({
  id: "p",
  fileId: "f",
  options,
  frameIndex,
  original: img,
  enhanced: { url: "b", width: 20, height: 20 },
  createdAt: "",
  exported: false,
});
const ws = (studio: Studio, patch: Partial<Workspace> = {}): Workspace => ({
  ...emptyWorkspace(studio),
  file: { module: studio, id: "f", width: 1000, height: 500, display: img } as unknown as FileInfo,
  ...patch,
});
const pause = (id: string, kept = false): TrimPause => ({ id, start: 1, end: 2, cutStart: 1.25, cutEnd: 1.75, savedSeconds: 0.5, kept });
const entry = (options: FeatureOptions, enabled = true, modelDownloaded = true): FeatureAvailability => ({
  options,
  enabled,
  disabledReason: enabled ? null : "no",
  modelId: "denoise",
  modelDownloaded,
  outputWidth: 0,
  outputHeight: 0,
  estimateSeconds: null,
});
const denoise = (strength: "light" | "full" = "full"): FeatureOptions => ({ feature: "denoise", strength });
const trim1: FeatureOptions = { feature: "trim", minPause: "1", silence: "medium" };
/** The same options with their keys written the other way round. */
const reordered = (o: FeatureOptions): FeatureOptions => Object.fromEntries(Object.entries(o).reverse()) as FeatureOptions;

describe("settings panel rules", () => {
  it.each<[string, Studio, Partial<Workspace>, boolean, (number | null)?]>([
    ["no preview", "image", {}, false],
    ["same options", "image", { options: denoise(), preview: preview(denoise()) }, true],
    ["outdated", "image", { options: denoise(), preview: preview(denoise()), previewOutdated: true }, false],
    ["other strength", "image", { options: denoise("light"), preview: preview(denoise()) }, false],
    ["video at its frame", "video", { options: denoise(), preview: preview(denoise(), 120), frameIndex: 120 }, true, 120],
    ["video one frame later", "video", { options: denoise(), preview: preview(denoise(), 120), frameIndex: 121 }, false, 121],
    // The picker moves at once; the workspace's frame follows when the picked frame's picture arrives.
    ["video picked while the workspace's frame trails", "video", { options: denoise(), preview: preview(denoise(), 120), frameIndex: 119 }, true, 120],
    ["video picked one frame past the workspace's", "video", { options: denoise(), preview: preview(denoise(), 120), frameIndex: 120 }, false, 121],
    ["video without a picked frame", "video", { options: denoise(), preview: preview(denoise(), 120), frameIndex: 120 }, false, null],
    ["vocals with the other stem", "audio", { options: { feature: "vocals", export: "vocals" }, preview: preview({ feature: "vocals", export: "music" }) }, true],
    ["trim with pauses, no preview record", "audio", { options: { feature: "trim", minPause: "1", silence: "medium" }, trimPauses: [pause("a")] }, true],
    ["trim without pauses", "audio", { options: { feature: "trim", minPause: "1", silence: "medium" } }, false],
    // The back end may write a record's keys in another order than the preview's.
    ["denoise keys in another order", "audio", { options: reordered(denoise()), preview: preview(denoise()) }, true],
    ["trim keys in another order", "audio", { options: reordered(trim1), preview: preview(trim1), trimPauses: [pause("a")] }, true],
    ["trim at another pause length", "audio", { options: { ...trim1, minPause: "2" }, preview: preview(trim1), trimPauses: [pause("a")] }, false],
    ["echo removal with a key it ignores", "audio", { options: { feature: "dereverb", strength: "full" } as FeatureOptions, preview: preview({ feature: "dereverb" }) }, true],
    ["upscale keys in another order", "image", { options: reordered({ feature: "upscale", scale: 4 }), preview: preview({ feature: "upscale", scale: 4 }) }, true],
  ])("preview matches with %s: %s", (_name, studio, patch, matches, picked = null) => {
    expect(previewMatches(studio, ws(studio, patch), picked)).toBe(matches);
  });

  it.each<[Studio, FeatureOptions["feature"], FeatureOptions, FeatureOptions]>([
    ["image", "upscale", { feature: "upscale", scale: 4 }, { feature: "upscale", scale: 4 }],
    ["image", "upscale", denoise(), { feature: "upscale", scale: 2 }],
    ["video", "upscale", { feature: "upscale", scale: 4 }, { feature: "upscale", scale: 2 }],
    ["image", "denoise", denoise("light"), denoise("light")],
    ["image", "sharpen", denoise("light"), { feature: "sharpen", strength: "full" }],
    ["audio", "vocals", denoise(), { feature: "vocals", export: "music" }],
    ["audio", "trim", denoise(), { feature: "trim", minPause: "1", silence: "medium" }],
    ["audio", "dereverb", denoise(), { feature: "dereverb" }],
  ])("in the %s studio the %s key after %o chooses %o", (studio, feature, current, chosen) => {
    expect(optionsForFeature(studio, feature, current)).toEqual(chosen);
  });

  it("says another job runs only when nothing else blocks", () => {
    const w = ws("image", { options: denoise() });
    expect(panelBlockReason("image", w, [entry(denoise())], true)).toBe("Another job is running.");
    expect(panelBlockReason("image", w, [], true)).toBe("Checking feature availability…");
    expect(panelBlockReason("image", w, [entry(denoise())], false)).toBeNull();
  });

  it("asks for a model only when the list, or the entry without one, says it is missing", () => {
    const model = (status: ModelInfo["status"]): ModelInfo => ({ id: "denoise", name: "D", features: [], sizeBytes: 1_700_000, status, bytesDownloaded: 0 });
    const w = ws("image", { options: denoise() });
    expect(missingModel(w, [entry(denoise())], [model("notDownloaded")])).toEqual({ modelId: "denoise", sizeBytes: 1_700_000 });
    expect(missingModel(w, [entry(denoise(), true, false)], [model("downloaded")])).toBeNull();
    expect(missingModel(w, [entry(denoise(), true, false)], [])).toEqual({ modelId: "denoise", sizeBytes: 0 });
    const trim: FeatureOptions = { feature: "trim", minPause: "1", silence: "medium" };
    expect(missingModel(ws("audio", { options: trim }), [entry(trim, true, false)], [])).toBeNull();
  });

  it("compares a video's preview only at its own frame, and an earlier export only without a preview", () => {
    const p = preview(denoise(), 120);
    expect(comparisonFor("video", ws("video", { preview: p, frameIndex: 120 }), img)?.preview).toBe(p);
    expect(comparisonFor("video", ws("video", { preview: p, frameIndex: 121 }), img)).toBeNull();
    const exportCompare = { label: "Your export · a.jpg", url: "e", exportedAt: "", width: 40, height: 20 };
    const c = comparisonFor("image", ws("image", { exportCompare }), img)!;
    expect([c.before, c.after, c.label]).toEqual([img, { url: "e", width: 40, height: 20 }, "Your export · a.jpg"]);
    expect(comparisonFor("image", ws("image", { exportCompare }), null)).toBeNull();
  });
});

describe("audio listening", () => {
  const audio = (patch: Partial<AudioFileInfo> = {}) =>
    ({ module: "audio", id: "f", sourcePlaybackUrl: "s", processedPlaybackUrl: null, vocalsPlaybackUrl: null, musicPlaybackUrl: null, ...patch }) as AudioFileInfo;
  const trim: FeatureOptions = { feature: "trim", minPause: "1", silence: "medium" };

  it.each<[string, Partial<Workspace>, string[], string[]]>([
    ["nothing yet", { file: audio() }, [], ["Source"]],
    ["a denoise result", { file: audio({ processedPlaybackUrl: "p" }), options: denoise("light"), preview: preview(denoise("light")) }, ["original", "enhanced"], ["Original", "Enhanced · Denoise Light"]],
    ["an outdated result", { file: audio({ processedPlaybackUrl: "p" }), options: denoise(), preview: preview(denoise("light")), previewOutdated: true }, [], ["Source"]],
    ["echo removal", { file: audio({ processedPlaybackUrl: "p" }), options: { feature: "dereverb" }, preview: preview({ feature: "dereverb" }) }, ["original", "enhanced"], ["Original", "Echo removed"]],
    ["stems", { file: audio({ vocalsPlaybackUrl: "v", musicPlaybackUrl: "m" }), options: { feature: "vocals", export: "vocals" }, preview: preview({ feature: "vocals", export: "music" }) }, ["original", "vocals", "music"], ["Original", "Vocals", "Music"]],
    ["trim pauses", { file: audio(), options: trim, trimPauses: [pause("a")] }, ["original", "trimmed"], ["Trim preview"]],
    ["a denoise result with its keys in another order", { file: audio({ processedPlaybackUrl: "p" }), options: reordered(denoise()), preview: preview(denoise()) }, ["original", "enhanced"], ["Original", "Enhanced · Denoise Full"]],
    ["an earlier export", { file: audio(), exportCompare: { label: "Your export · a.wav", url: "w", exportedAt: "", width: 320, height: 120, playbackUrl: "e", durationSeconds: 8 } }, ["original", "enhanced"], ["Original", "Your export · a.wav"]],
  ])("with %s offers %o and draws %o", (_name, patch, options, lanes) => {
    const w = ws("audio", patch);
    expect(listenOptions(w)).toEqual(options);
    expect(lanesFor(w).map((l) => l.label)).toEqual(lanes);
  });

  it("marks the stem that will be exported", () => {
    const w = ws("audio", { file: audio(), options: { feature: "vocals", export: "vocals" }, preview: preview({ feature: "vocals" }) });
    expect(lanesFor(w).filter((l) => l.exported).map((l) => l.key)).toEqual(["vocals"]);
  });

  it("falls back to the last option when the mode is no longer offered", () => {
    expect(nextListenMode("vocals", ["original", "enhanced"])).toBe("enhanced");
    expect(nextListenMode("original", ["original", "trimmed"])).toBe("original");
    expect(nextListenMode("trimmed", [])).toBe("original");
  });

  it("sums only the cut pauses and disappears when every pause is kept", () => {
    const w = ws("audio", { file: audio(), options: trim, trimPauses: [pause("a"), pause("b", true), { ...pause("c"), cutStart: 5, cutEnd: 6.5 }] });
    expect(resultCurrent(w)).toBe(true);
    expect(trimSummary(w, 10)).toEqual({ count: 2, saved: 2, trimmed: 8 });
    expect(trimSummary({ ...w, trimPauses: w.trimPauses.map((p) => ({ ...p, kept: true })) }, 10)).toBeNull();
  });
});

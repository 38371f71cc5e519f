// Rules of the settings panel shared by the three studios.
import type {
  DisplayImage,
  ExportCompare,
  Feature,
  FeatureAvailability,
  FeatureOptions,
  ModelId,
  ModelInfo,
  Preview,
  Studio,
  Workspace,
} from "../../bridge/contract";
import { sameOptions } from "../../bridge/options";
import { blockReason, CHECKING_FEATURES, featureEntryFor, IMAGE_TOO_LARGE } from "../../store/blockReason";

export const BUSY = "Another job is running.";

/** Equal options; two separations count as equal whatever stem they export. */
export const optionsMatch = (a: FeatureOptions, b: FeatureOptions) =>
  (a.feature === "vocals" && b.feature === "vocals") || sameOptions(a, b);

export const FEATURES: Record<Studio, Feature[]> = {
  image: ["upscale", "denoise", "sharpen", "deblur"],
  video: ["upscale", "denoise"],
  audio: ["denoise", "dereverb", "vocals", "trim"],
};

/**
 * The note under the image studio's scale keys: none while an upscale can run; the size limit only when
 * the back end has listed the upscale entries and none is enabled. A list still loading (or that failed
 * to load) holds no upscale entry, so it is still being checked.
 */
export function upscaleScaleNote(features: FeatureAvailability[]): string | null {
  const upscales = features.filter((f) => f.options.feature === "upscale");
  if (upscales.length === 0) return CHECKING_FEATURES;
  return upscales.some((f) => f.enabled) ? null : IMAGE_TOO_LARGE;
}

/** Why the panel's preview and export keys are off, or null. */
export function panelBlockReason(studio: Studio, ws: Workspace, features: FeatureAvailability[], jobBusy: boolean): string | null {
  return blockReason(studio, ws, features) ?? (jobBusy ? BUSY : null);
}

/**
 * The preview shows what the current settings would make, so an export can reuse it. A video's
 * preview must also be of `pickedFrame`, the frame its picker shows: the workspace's own frame trails
 * the picker while picked frames are still being extracted, and a preview key pressed meanwhile makes
 * a preview of the picked one. Without a picked frame a video's preview never matches.
 */
export function previewMatches(studio: Studio, ws: Workspace, pickedFrame: number | null): boolean {
  if (ws.previewOutdated) return false;
  if (studio === "audio" && ws.options.feature === "trim") {
    return ws.trimPauses.length > 0 && sameOptions(ws.preview?.options ?? ws.options, ws.options);
  }
  if (!ws.preview || !optionsMatch(ws.preview.options, ws.options)) return false;
  return studio !== "video" || (pickedFrame !== null && ws.preview.frameIndex === pickedFrame);
}

/** The preview belongs to what the viewer shows now (the bottom bar's "Preview done"). */
export const previewCurrent = (studio: Studio, ws: Workspace): ws is Workspace & { preview: Preview } =>
  ws.preview !== null &&
  !ws.previewOutdated &&
  sameOptions(ws.preview.options, ws.options) &&
  (studio !== "video" || ws.preview.frameIndex === ws.frameIndex);

/** What pressing a feature key chooses. */
export function optionsForFeature(studio: Studio, feature: Feature, current: FeatureOptions): FeatureOptions {
  switch (feature) {
    case "upscale":
      return { feature: "upscale", scale: studio === "video" ? 2 : current.feature === "upscale" ? current.scale : 2 };
    case "denoise":
    case "sharpen":
    case "deblur":
      return { feature, strength: current.feature === feature ? current.strength : "full" };
    case "vocals":
      return { feature: "vocals", export: "music" };
    case "dereverb":
      return { feature: "dereverb" };
    case "trim":
      return { feature: "trim", minPause: "1", silence: "medium" };
  }
}

/** The entry a feature key stands for (upscale by its 2× entry). */
export const keyEntry = (feature: Feature, features: FeatureAvailability[]) =>
  features.find((f) => f.options.feature === feature && (feature !== "upscale" || (f.options.feature === "upscale" && f.options.scale === 2)));

/** The model the current options still need, with its download size; never for trimming. */
export function missingModel(ws: Workspace, features: FeatureAvailability[], models: ModelInfo[]): { modelId: ModelId; sizeBytes: number } | null {
  if (ws.options.feature === "trim") return null;
  const entry = featureEntryFor(ws.options, features);
  if (!entry?.modelId) return null;
  const model = models.find((m) => m.id === entry.modelId);
  const downloaded = model ? model.status === "downloaded" : entry.modelDownloaded;
  return downloaded ? null : { modelId: entry.modelId, sizeBytes: model?.sizeBytes ?? 0 };
}

export interface Comparison {
  before: DisplayImage;
  after: DisplayImage;
  /** The stamp of the after side. */
  label: string | null;
  preview: Preview | null;
  compare: ExportCompare | null;
}

/**
 * The before/after pair the viewer shows: the preview when it belongs to the shown frame, else the
 * earlier export of a retry beside the current source.
 */
export function comparisonFor(studio: Studio, ws: Workspace, source: DisplayImage | null): Comparison | null {
  const p = ws.preview;
  if (p && (studio !== "video" || p.frameIndex === ws.frameIndex)) {
    return { before: p.original, after: p.enhanced, label: null, preview: p, compare: null };
  }
  if (!p && ws.exportCompare && source) {
    const c = ws.exportCompare;
    return { before: source, after: { url: c.url, width: c.width, height: c.height }, label: c.label, preview: null, compare: c };
  }
  return null;
}

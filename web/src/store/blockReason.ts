import type { FeatureAvailability, FeatureOptions, Studio, Workspace } from "../bridge/contract";

/** The entry of a feature list that serves these options, if any. */
export function featureEntryFor(options: FeatureOptions, features: FeatureAvailability[]): FeatureAvailability | undefined {
  return features.find(
    (f) =>
      f.options.feature === options.feature &&
      (options.feature !== "upscale" || (f.options.feature === "upscale" && f.options.scale === options.scale)),
  );
}

export const CHECKING_FEATURES = "Checking feature availability…";
export const IMAGE_TOO_LARGE = "Too large to upscale — the result would exceed 16384 px or 200 MP.";

/**
 * Why the studio cannot preview or export its file with the chosen options, or null when it can.
 * The back end checks the same limits; this only keeps the keys honest before asking.
 */
export function blockReason(studio: Studio, workspace: Workspace, features: FeatureAvailability[]): string | null {
  const file = workspace.file;
  if (!file) return "Open a file first.";
  const options = workspace.options;
  const upscale = options.feature === "upscale";
  const factor = options.feature === "upscale" ? options.scale : 1;
  const outW = file.width * factor;
  const outH = file.height * factor;
  if (studio === "image" && upscale && (outW > 16384 || outH > 16384 || outW * outH > 200_000_000)) {
    return IMAGE_TOO_LARGE;
  }
  if (studio === "video" && upscale) {
    if (Math.max(file.width, file.height) > 1920 || Math.min(file.width, file.height) > 1080) {
      return "Upscale supports up to 1080p video; Denoise works up to 4K.";
    }
    if (Math.max(outW, outH) > 3840 || Math.min(outW, outH) > 2160) {
      return "Too large to upscale — the result would exceed 3840×2160 px.";
    }
  }
  const entry = featureEntryFor(options, features);
  if (entry?.enabled) return null;
  return entry?.disabledReason ?? CHECKING_FEATURES;
}

import { describe, expect, it } from "vitest";
import type { FeatureAvailability, FeatureOptions, FileInfo, Studio } from "../bridge/contract";
import { blockReason } from "./blockReason";
import { emptyWorkspace } from "./state";

const file = (module: Studio, width: number, height: number) => ({ module, id: "f", width, height }) as unknown as FileInfo;
const entry = (options: FeatureOptions, enabled: boolean, disabledReason: string | null = null) =>
  ({ options, enabled, disabledReason }) as FeatureAvailability;
const up2: FeatureOptions = { feature: "upscale", scale: 2 };
const up4: FeatureOptions = { feature: "upscale", scale: 4 };
const denoise: FeatureOptions = { feature: "denoise", strength: "full" };
const allOn = [entry(up2, true), entry(up4, true), entry(denoise, true)];

const ws = (module: Studio, f: FileInfo | null, options: FeatureOptions) => ({ ...emptyWorkspace(module), file: f, options });

describe("blockReason", () => {
  it.each([
    ["no file", "image", null, up2, allOn, "Open a file first."],
    ["image within limits", "image", file("image", 1200, 800), up2, allOn, null],
    ["image side over 16384", "image", file("image", 8193, 100), up2, allOn, "Too large to upscale — the result would exceed 16384 px or 200 MP."],
    ["image area over 200 MP", "image", file("image", 4000, 3600), up4, allOn, "Too large to upscale — the result would exceed 16384 px or 200 MP."],
    ["large image without upscale", "image", file("image", 9000, 9000), denoise, allOn, null],
    ["video above 1080p", "video", file("video", 2560, 1440), up2, allOn, "Upscale supports up to 1080p video; Denoise works up to 4K."],
    ["portrait 1080p video", "video", file("video", 1080, 1920), up2, allOn, null],
    ["4K video denoise", "video", file("video", 3840, 2160), denoise, allOn, null],
    ["entry disabled with its reason", "image", file("image", 100, 100), up4, [entry(up4, false, "Too large for 4×")], "Too large for 4×"],
    ["upscale entry of another scale does not count", "image", file("image", 100, 100), up4, [entry(up2, true)], "Checking feature availability…"],
    ["no feature list yet", "audio", file("audio", 12500, 0), denoise, [], "Checking feature availability…"],
  ] as const)("%s", (_n, studio, f, options, features, expected) => {
    expect(blockReason(studio, ws(studio, f, options), [...features])).toBe(expected);
  });
});

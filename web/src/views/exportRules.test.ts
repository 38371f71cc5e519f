import { describe, expect, it } from "vitest";
import type { ExportDefaults, ExportFormat, FileInfo, Studio } from "../bridge/contract";
import { audioExportEstimate, exportNotices, exportRequest, METADATA_NOTE, TAGS_NOTE, takesQuality, transparencyApplies, VIDEO_NOTE, webpAllowed } from "./exportRules";

const defaults = (studio: Studio, patch: Partial<ExportDefaults> = {}): ExportDefaults => ({
  module: studio,
  format: studio === "image" ? "png" : studio === "video" ? "mp4" : "wav",
  quality: studio === "audio" ? 256 : studio === "image" ? 90 : null,
  name: "harbour_upscale-2x",
  folder: { path: "/home/u/Pictures/Corvel Studio", fallback: false, notice: null },
  whiteBackground: false,
  outputWidth: 2400,
  outputHeight: 1600,
  fps: null,
  durationSeconds: null,
  estimatedSizeBytes: null,
  notices: [],
  ...patch,
});
const image = (hasAlpha: boolean) => ({ module: "image", hasAlpha }) as unknown as FileInfo;
const fields = (format: ExportFormat, quality = 77) => ({ format, quality, name: "my export ", folder: "/tmp/out" });

describe("export dialog rules", () => {
  it.each([
    [16383, 16383, true],
    [16384, 100, false],
    [100, 16384, false],
    [20000, 13334, false],
    [1, 1, true],
  ])("WebP for %s × %s px: %s", (w, h, ok) => {
    expect(webpAllowed(w, h)).toBe(ok);
  });

  it.each<[Studio, ExportFormat, number | null]>([
    ["image", "png", null],
    ["image", "jpeg", 77],
    ["image", "webp", 77],
    ["audio", "wav", null],
    ["audio", "flac", null],
    ["audio", "mp3", 77],
    ["audio", "m4a", 77],
  ])("%s as %s sends quality %s", (studio, format, quality) => {
    const req = exportRequest(studio, defaults(studio), fields(format), studio === "image" ? image(false) : null);
    expect(req.format).toBe(format);
    expect(req.quality).toBe(quality);
    expect(takesQuality(format)).toBe(quality !== null);
  });

  it("sends a video's format from the defaults and the typed name unchanged", () => {
    const req = exportRequest("video", defaults("video"), fields("jpeg"), null);
    expect(req).toEqual({ module: "video", format: "mp4", quality: null, name: "my export ", folder: "/tmp/out", whiteBackground: false });
  });

  it.each<[boolean, ExportFormat, boolean]>([
    [true, "jpeg", true],
    [true, "png", false],
    [true, "webp", false],
    [false, "jpeg", false],
  ])("an image with transparency %s as %s asks for a white background: %s", (alpha, format, white) => {
    expect(transparencyApplies("image", image(alpha), format)).toBe(white);
    // The defaults say false: the request must still ask for the fill the dialog announced.
    expect(exportRequest("image", defaults("image"), fields(format), image(alpha)).whiteBackground).toBe(white);
  });

  it("never fills an audio or video export", () => {
    expect(transparencyApplies("audio", image(true), "jpeg")).toBe(false);
    expect(exportRequest("video", defaults("video", { whiteBackground: true }), fields("mp4"), null).whiteBackground).toBe(false);
  });

  it("lists its own notes once, before the back end's other notices", () => {
    const audio = exportNotices("audio", defaults("audio", { notices: [TAGS_NOTE, "Mono source."] }), false, "wav");
    expect(audio).toEqual([
      { tag: "INFO", text: TAGS_NOTE },
      { tag: "INFO", text: "Mono source." },
    ]);
    const img = exportNotices("image", defaults("image", { notices: [METADATA_NOTE] }), true, "webp");
    expect(img.map((n) => n.tag)).toEqual(["REUSE", "INFO"]);
    expect(img[0].text).toBe("Uses your current preview. Nothing is processed again — the image is only saved as WebP.");
    expect(exportNotices("video", defaults("video"), true, "mp4")).toEqual([{ tag: "INFO", text: VIDEO_NOTE }]);
  });
});

describe("audio export size estimate", () => {
  const recording = (sampleRate: number, bitDepth: number, channels: number) =>
    ({ module: "audio", sampleRate, bitDepth, channels }) as unknown as FileInfo;
  const ninetySeconds = defaults("audio", { outputWidth: 90_000, durationSeconds: 90, estimatedSizeBytes: 2 * 90 * 44_100 * 2 + 4096 });
  const stereo16 = recording(44_100, 16, 2);

  it.each([
    // The back end's own figure for its defaults (WAV) is kept.
    ["wav", 256, stereo16, 2 * 90 * 44_100 * 2 + 4096],
    ["flac", 256, stereo16, 2 * 90 * 44_100 * 2 + 4096],
    // A lossy format follows the chosen bit rate, not the source's size.
    ["mp3", 128, stereo16, (90 * 128_000) / 8 + 4096],
    ["m4a", 128, stereo16, (90 * 128_000) / 8 + 4096],
    ["mp3", 256, stereo16, (90 * 256_000) / 8 + 4096],
    ["m4a", 320, stereo16, (90 * 320_000) / 8 + 4096],
    // Sample sizes and working channels as the export writes them.
    ["wav", 256, recording(48_000, 24, 1), 3 * 90 * 48_000 + 4096],
    ["wav", 256, recording(48_000, 32, 2), 4 * 90 * 48_000 * 2 + 4096],
    ["flac", 256, recording(48_000, 16, 6), 2 * 90 * 48_000 * 2 + 4096],
  ] as const)("%s at %s kbps", (format, kbps, file, bytes) => {
    expect(audioExportEstimate(ninetySeconds, file, format, kbps)).toBe(bytes);
  });

  it("counts only what a trim keeps, and shows nothing without the back end's estimate", () => {
    const trimmed = defaults("audio", { outputWidth: 60_500, durationSeconds: 60.5, estimatedSizeBytes: 1 });
    expect(audioExportEstimate(trimmed, stereo16, "mp3", 192)).toBe(Math.trunc((60.5 * 192_000) / 8) + 4096);
    expect(audioExportEstimate(defaults("audio", { outputWidth: 60_000 }), stereo16, "mp3", 192)).toBeNull();
  });
});

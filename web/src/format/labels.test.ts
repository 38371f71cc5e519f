import { describe, expect, it } from "vitest";
import type { JobProgress } from "../bridge/contract";
import {
  formatBytes,
  formatMinutes,
  formatRemaining,
  formatTimecode,
  formatWhen,
  jobLabel,
  modelFeatures,
  optionsLabel,
  optionsTag,
  pathTail,
} from "./labels";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [838263, "838 KB"],
    [1_712_318, "1.7 MB"],
    [9_949_999, "9.9 MB"],
    [34_846_428, "35 MB"],
    [502_958_080, "503 MB"],
    [1_500_000_000, "1.5 GB"],
  ])("%d bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("formatTimecode", () => {
  it.each([
    [0, "00:00:00.000"],
    [-3, "00:00:00.000"],
    [1.5, "00:00:01.500"],
    [59.9996, "00:01:00.000"],
    [59.9994, "00:00:59.999"],
    [95.5, "00:01:35.500"],
    [3600 * 26 + 1.25, "26:00:01.250"],
  ])("%d s reads %s", (s, text) => expect(formatTimecode(s)).toBe(text));

  it("formatMinutes carries rounded seconds into minutes", () => {
    expect(formatMinutes(59.999)).toBe("01:00.00");
    expect(formatMinutes(12)).toBe("00:12.00");
  });
});

describe("formatWhen", () => {
  const now = new Date(2026, 2, 5, 15, 30).getTime();
  it.each([
    ["today", new Date(2026, 2, 5, 9, 7), "Today 09:07"],
    ["today's midnight", new Date(2026, 2, 5, 0, 0), "Today 00:00"],
    ["yesterday", new Date(2026, 2, 4, 23, 59), "Yesterday"],
    ["yesterday's midnight", new Date(2026, 2, 4, 0, 0), "Yesterday"],
    ["earlier this year", new Date(2026, 2, 3, 23, 59), "3 Mar"],
    ["an earlier year", new Date(2025, 11, 24, 12, 0), "24 Dec 2025"],
  ])("%s", (_n, when, text) => expect(formatWhen(when.toISOString(), now)).toBe(text));
});

describe("labels", () => {
  it.each([
    [null, ""],
    [-1, ""],
    [0.2, "~1 s left"],
    [42.4, "~42 s left"],
    [150, "~3 min left"],
  ])("formatRemaining(%s)", (s, text) => expect(formatRemaining(s)).toBe(text));

  it.each([
    ["", ""],
    ["/", "/"],
    ["photo.jpg", "photo.jpg"],
    ["/Users/me/Pictures/Corvel Studio", "Pictures › Corvel Studio"],
    ["C:\\Users\\me\\Music\\", "me › Music"],
  ])("pathTail(%j)", (p, text) => expect(pathTail(p)).toBe(text));

  it("joins both denoise features into one leading name", () => {
    expect(modelFeatures(["image.denoise", "image.sharpen", "video.denoise"])).toBe("Image and Video Denoise, Image Sharpen");
    expect(modelFeatures(["audio.vocals", "other.thing"])).toBe("Audio Vocal separation, other.thing");
  });

  it("names the speech denoise model's feature instead of showing its id", () => {
    expect(modelFeatures(["audio.denoise"])).toBe("Audio Denoise");
    expect(modelFeatures(["image.denoise", "audio.denoise"])).toBe("Image Denoise, Audio Denoise");
  });

  it("names options", () => {
    expect(optionsLabel({ feature: "denoise", strength: "full" })).toBe("Denoise");
    expect(optionsLabel({ feature: "sharpen", strength: "light" })).toBe("Sharpen · Light");
    expect(optionsLabel({ feature: "vocals" })).toBe("Vocal separation · Music without vocals");
    expect(optionsTag({ feature: "upscale", scale: 4 })).toBe("UPSCALE 4×");
    expect(optionsTag({ feature: "deblur", strength: "medium" })).toBe("DEBLUR MEDIUM");
  });

  const job = (patch: Partial<JobProgress>) => ({ type: "export", feature: "upscale", percent: 41.6, ...patch }) as JobProgress;
  it.each([
    [{}, "UPSCALE EXPORT · 42%"],
    [{ type: "preview", feature: "dereverb" }, "ECHO REMOVAL PREVIEW · 42%"],
    [{ type: "preview", phase: "loadingModel" }, "LOADING MODEL · 42%"],
    [{ type: "download", feature: null }, "DOWNLOAD · 42%"],
    [{ feature: null }, "JOB EXPORT · 42%"],
  ] as const)("jobLabel %j", (patch, text) => expect(jobLabel(job(patch))).toBe(text));
});

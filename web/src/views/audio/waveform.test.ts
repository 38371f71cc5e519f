import { describe, expect, it } from "vitest";
import { laneInk } from "./WaveformLane";

describe("lane ink", () => {
  it.each([
    ["processed", "#8ad8ff", 1],
    ["vocals", "#8ad8ff", 1],
    ["music", "#c9ccd1", 1],
    ["source", "#9ca1a9", 0.55],
    // An earlier export compared with the source is not a fresh result: muted, not the processed colour.
    ["export", "#9ca1a9", 0.55],
  ] as const)("draws the %s lane in %s at opacity %s", (peaks, color, alpha) => {
    expect(laneInk(peaks)).toEqual({ color, alpha });
  });
});

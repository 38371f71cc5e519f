import { describe, expect, it } from "vitest";
import { clockPosition, driftFrames, frameStep, playEnd, type FrameStep } from "./playClock";

describe("heard position", () => {
  it.each([
    ["at the anchor", { position: 12, at: 100 }, 100, 12],
    ["a frame later", { position: 12, at: 100 }, 100.016, 12.016],
    ["a clock read from before the anchor", { position: 12, at: 100 }, 99.5, 12],
    ["from a seek while playing", { position: 40, at: 3.2 }, 4.2, 41],
  ])("%s", (_name, anchor, now, expected) => {
    expect(clockPosition(anchor, now)).toBeCloseTo(expected, 9);
  });
});

describe("a playing frame", () => {
  const cuts = [
    { start: 2, end: 3 },
    { start: 3, end: 3.5 },
    { start: 8, end: 9.5 },
  ];
  it.each<[string, number, number, typeof cuts | null, FrameStep]>([
    ["goes on before a cut", 1.99, 10, cuts, { kind: "run", position: 1.99 }],
    ["jumps from a cut's start to exactly the end of adjacent cuts", 2, 10, cuts, { kind: "skip", to: 3.5 }],
    ["jumps from late in a cut to its end, not beyond", 8.7, 10, cuts, { kind: "skip", to: 9.5 }],
    ["plays a cut when not trimming", 2.5, 10, null, { kind: "run", position: 2.5 }],
    ["stops just before the end", 9.985, 10, null, { kind: "stop", at: 10 }],
    ["stops at a cut that runs to the end", 8.2, 9.5, cuts, { kind: "stop", at: 9.5 }],
    ["stops at a shorter export's end", 75, 74.9, null, { kind: "stop", at: 74.9 }],
  ])("%s", (_name, heard, end, trimCuts, expected) => {
    expect(frameStep(heard, end, trimCuts)).toEqual(expected);
  });

  it.each([
    [84.8, 84.8, 84.8],
    [74.9, 84.8, 74.9],
    [84.8, 84.5, 84.5],
    [84.8, Number.NaN, 84.8],
    [84.8, Number.POSITIVE_INFINITY, 84.8],
  ])("listening to %s s with an original of %s s ends at %s s", (end, original, expected) => {
    expect(playEnd(end, original)).toBe(expected);
  });

  it.each([
    [0, 5.02, 5, 0],
    [3, 5.02, 5, 0],
    [0, 5.04, 5, 1],
    [6, 4.9, 5, 7],
  ])("after %s drifted frames a source at %s s beside the original at %s s counts %s", (before, source, orig, expected) => {
    expect(driftFrames(before, source, orig)).toBe(expected);
  });
});

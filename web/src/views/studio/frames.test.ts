import { describe, expect, it } from "vitest";
import { frameAt, frameTime } from "./frames";

const ntsc = { fpsNumerator: 30000, fpsDenominator: 1001, frameCount: 360 };
const none = { fpsNumerator: 0, fpsDenominator: 0, frameCount: 10 };

describe("video frames", () => {
  it.each([
    [ntsc, 0, 0],
    [ntsc, 30, 1.001],
    [none, 3, 0.1],
  ])("frame time of %o at %s is %s s", (file, index, t) => {
    expect(frameTime(index, file)).toBeCloseTo(t);
  });

  it.each([
    [ntsc, 1.001, 30],
    [ntsc, 1.0175, 30],
    [ntsc, 1.018, 31],
    [ntsc, -1, 0],
    [ntsc, 9999, 359],
    [none, 0.16, 5],
    [{ ...none, frameCount: 0 }, 3, 0],
  ])("%o at %s s shows frame %s", (file, t, index) => {
    expect(frameAt(t, file)).toBe(index);
  });
});

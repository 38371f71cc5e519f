import { describe, expect, it } from "vitest";
import { clampFrame, frameAnswered, frameAt, frameTime, pickFrame, stepFrame, type FrameRequests, type FrameWish } from "./frames";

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

  it.each([
    // from, by, frame count → frame
    [10, 1, 360, 11],
    [10, -1, 360, 9],
    [0, -1, 360, 0],
    [359, 1, 360, 359],
    [5, 1, 0, 0],
    [2.6, 0, 360, 3],
  ])("a step from %s by %s in %s frames lands on %s", (from, by, count, to) => {
    expect(stepFrame(from, by, count)).toBe(to);
  });

  it("keeps a scrubbed index within the video", () => {
    expect([clampFrame(-4, 10), clampFrame(99, 10), clampFrame(4, 10)]).toEqual([0, 9, 4]);
  });

  const wish = (index: number, fileId = "v1"): FrameWish => ({ fileId, index });
  type Event = ["pick", number] | ["pick other file", number] | ["answer"];
  it.each<[string, Event[], (number | string)[]]>([
    ["one pick asks at once", [["pick", 3], ["answer"]], [3]],
    ["picks while one is on its way ask only for the newest, after the answer", [["pick", 1], ["pick", 2], ["pick", 3], ["answer"], ["answer"]], [1, 3]],
    ["a pick back to the frame on its way asks nothing more", [["pick", 4], ["pick", 5], ["pick", 4], ["answer"]], [4]],
    ["picks after the answer ask again", [["pick", 1], ["answer"], ["pick", 2], ["answer"]], [1, 2]],
    ["the same frame of another file is asked for again", [["pick", 0], ["pick other file", 0], ["answer"], ["answer"]], [0, "v2:0"]],
  ])("frame requests: %s", (_name, events, asked) => {
    let s: FrameRequests = { wanted: null, asking: null };
    const sent: (number | string)[] = [];
    for (const e of events) {
      const r = e[0] === "answer" ? frameAnswered(s) : pickFrame(s, e[0] === "pick" ? wish(e[1]) : wish(e[1], "v2"));
      s = r.state;
      if (r.ask) sent.push(r.ask.fileId === "v1" ? r.ask.index : `${r.ask.fileId}:${r.ask.index}`);
    }
    expect(sent).toEqual(asked);
    expect(s.asking).toBeNull();
  });
});

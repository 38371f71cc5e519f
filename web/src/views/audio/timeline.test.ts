import { describe, expect, it } from "vitest";
import type { TrimPause } from "../../bridge/contract";
import {
  bucketsFor,
  cutsOf,
  displayedDuration,
  displayedTime,
  effectivePps,
  laneHeight,
  rulerLabels,
  rulerTicks,
  scrollKeeping,
  shortDuration,
  skipCuts,
  sourceTime,
  unitsAsSeconds,
  visibleRange,
  wheelPps,
  zoomInPps,
  zoomOutPps,
} from "./timeline";

const pause = (id: string, cutStart: number, cutEnd: number, kept = false): TrimPause => ({
  id,
  start: cutStart - 0.25,
  end: cutEnd + 0.25,
  cutStart,
  cutEnd,
  savedSeconds: cutEnd - cutStart,
  kept,
});

describe("waveform lanes", () => {
  it.each([
    [0, 64],
    [100, 64],
    [128, 64],
    [129, 65],
    [1000, 500],
    [8192, 4096],
    [20000, 4096],
  ])("a lane %s px wide asks for %s buckets", (width, buckets) => {
    expect(bucketsFor(width)).toBe(buckets);
  });

  it.each([
    ["fit", 1000, 10, 100],
    ["fit", 0, 10, 200],
    ["fit", 1000, 0, 200],
    [0.5, 1000, 10, 1],
    [300, 1000, 10, 200],
    [42, 1000, 10, 42],
  ] as const)("zoom %s over %s px and %s s draws %s px/s", (zoom, width, duration, pps) => {
    expect(effectivePps(zoom, width, duration)).toBe(pps);
  });

  it("zooms by 1.25 within 1 … 200 px/s, by keys and wheel", () => {
    expect(zoomInPps(100, 100)).toBe(125);
    expect(zoomInPps(180, 180)).toBe(200);
    expect(zoomOutPps(1.1, 1.1)).toBe(1);
    expect(wheelPps(199, 199, -60)).toBe(200);
    expect(wheelPps(1, 1, 60)).toBe(1);
    expect(wheelPps(100, 100, -50)).toBeCloseTo(100 * Math.exp(0.1));
  });

  // A fitted two-hour recording is drawn at 0.125 px/s, a fitted one-second one at 900 px/s.
  it.each([
    ["out", 0.125, "fit"],
    ["in", 0.125, 1],
    ["out", 900, 200],
    ["in", 900, "fit"],
    ["in", 15, 18.75],
    ["out", 15, 12],
  ] as const)("zooming %s from Fit drawn at %s px/s gives %s, never the other way", (way, drawn, to) => {
    expect((way === "in" ? zoomInPps : zoomOutPps)("fit", drawn)).toBe(to);
    const wheel = wheelPps("fit", drawn, way === "in" ? -60 : 60);
    if (to === "fit") expect(wheel).toBe("fit");
    else expect(Math.sign(Number(wheel) - drawn)).toBe(way === "in" ? 1 : -1);
  });

  it("keeps the time under the pointer when zooming and never scrolls before 0 s", () => {
    // 1000 px lane at 100 px/s scrolled to 5 s: the right edge shows 15 s.
    const time = 5 + 1000 / 100;
    const pps = Number(wheelPps(100, 100, -60));
    const scroll = scrollKeeping(time, 1000, pps);
    expect(scroll + 1000 / pps).toBeCloseTo(time);
    expect(scrollKeeping(2, 900, 100)).toBe(0);
    expect(visibleRange(-3, 1000, 100, 8)).toEqual({ start: 0, end: 8 });
  });

  it.each([
    [300, 1, 262],
    [300, 2, 108],
    [300, 3, 56.666666666666664],
    [100, 3, 48],
  ])("an area %s px high with %s lanes gives lanes of %s px", (area, lanes, h) => {
    expect(laneHeight(area, lanes)).toBeCloseTo(h);
  });
});

describe("ruler", () => {
  const times = (start: number, end: number, duration: number) => rulerTicks(start, end, duration).map((t) => t.time);

  it.each([
    [0, 10, 10, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    [0, 12, 60, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]],
    [0, 13, 60, [0, 2, 4, 6, 8, 10, 12]],
    [0, 60, 60, [0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60]],
    [3.3, 8, 60, [3.3, 4, 5, 6, 7, 8]],
    [0, 7200, 7200, [0, 600, 1200, 1800, 2400, 3000, 3600, 4200, 4800, 5400, 6000, 6600, 7200]],
    [0, 100000, 100000, [0, 7200, 14400, 21600, 28800, 36000, 43200, 50400, 57600, 64800, 72000, 79200, 86400, 93600]],
    [0, 10, 4.5, [0, 1, 2, 3, 4]],
  ])("from %s to %s s of %s s ticks at %o", (start, end, duration, expected) => {
    expect(times(start, end, duration)).toEqual(expected);
  });

  const labelled = (width: number, duration: number) =>
    rulerLabels(rulerTicks(0, duration, duration), width, (t) => shortDuration(t.time, duration));

  it.each([
    [540, 10, ["00:00", "00:01", "00:02", "00:03", "00:04", "00:05", "00:06", "00:07", "00:08", "00:10"]],
    [1200, 10, ["00:00", "00:01", "00:02", "00:03", "00:04", "00:05", "00:06", "00:07", "00:08", "00:09", "00:10"]],
    [200, 10, ["00:00", "00:03", "00:06", "00:10"]],
    [120, 7200, ["0:00:00", "2:00:00"]],
  ])("a ruler %s px wide over %s s skips the labels that would collide: %o", (width, duration, expected) => {
    const labels = labelled(width, duration);
    expect(labels.map((l) => l.text)).toEqual(expected);
    expect(labels.at(-1)!.end).toBe(true);
  });

  it("never lets two kept labels overlap, at any width", () => {
    for (let width = 80; width <= 2000; width += 37) {
      const boxes = labelled(width, 10).map((l) => {
        const w = l.text.length * 6 + 4;
        const x = l.at * width;
        return l.end ? [x - w, x] : [x, x + w];
      });
      for (let i = 1; i < boxes.length; i++) expect(boxes[i][0]).toBeGreaterThan(boxes[i - 1][1]);
    }
  });

  it("places ticks across the width", () => {
    const ticks = rulerTicks(2, 6, 10);
    expect(ticks.map((t) => t.at)).toEqual([0, 0.25, 0.5, 0.75, 1]);
  });

  it("keeps the lanes' scale when zoomed out past the recording's length", () => {
    // 84.8 s at 1 px/s in a 1000 px lane: the waveform takes 84.8 px, so 01:20 sits at 80 px.
    const width = 1000;
    const pps = 1;
    const { start, end } = visibleRange(0, width, pps, 84.8);
    const ticks = rulerTicks(start, end, 84.8, width / pps);
    for (const t of ticks) expect(t.at * width).toBeCloseTo((t.time - start) * pps);
    expect(ticks.at(-1)).toEqual({ time: 80, at: 0.08 });
    // Where the recording fills the width the window changes nothing.
    expect(rulerTicks(2, 6, 10, 4).map((t) => t.at)).toEqual([0, 0.25, 0.5, 0.75, 1]);
  });

  it.each([
    [0, 10, "00:00"],
    [-4, 10, "00:00"],
    [59.9, 10, "00:59"],
    [95.5, 120, "01:35"],
    [95.5, 3600, "0:01:35"],
    [3725, 100, "1:02:05"],
  ])("shortDuration(%s, ref %s) reads %s", (t, ref, text) => {
    expect(shortDuration(t, ref)).toBe(text);
  });
});

describe("trimmed listening time", () => {
  // 10 s recording; cut 1.25–2.25 and 3.75–4.75; the pause at 6.25–7.25 is kept.
  const pauses = [pause("c", 6.25, 7.25, true), pause("b", 3.75, 4.75), pause("a", 1.25, 2.25)];
  const cuts = cutsOf(pauses);

  it("cuts only the pauses that are not kept, in time order", () => {
    expect(cuts).toEqual([
      { start: 1.25, end: 2.25 },
      { start: 3.75, end: 4.75 },
    ]);
  });

  it.each([
    // source → displayed
    [0, 0],
    [1, 1],
    [1.25, 1.25],
    [1.75, 1.25],
    [2.25, 1.25],
    [3, 2],
    [4, 2.75],
    [5, 3],
    [10, 8],
  ])("source %s s is heard at %s s", (source, shown) => {
    expect(displayedTime(source, cuts)).toBeCloseTo(shown);
  });

  it.each([
    // displayed → source
    [0, 0],
    [1, 1],
    [1.25, 2.25],
    [2, 3],
    [2.75, 4.75],
    [3, 5],
    [8, 10],
    [20, 10],
  ])("listening time %s s plays source %s s", (shown, source) => {
    expect(sourceTime(shown, cuts, 10)).toBeCloseTo(source);
  });

  it("round-trips every listening time outside a cut", () => {
    for (let shown = 0; shown <= 8; shown += 0.125) {
      expect(displayedTime(sourceTime(shown, cuts, 10), cuts)).toBeCloseTo(shown);
    }
  });

  it("shortens the duration by the cut time, and keeping a pause gives it back", () => {
    expect(displayedDuration(10, cuts)).toBe(8);
    expect(displayedDuration(10, cutsOf(pauses.map((p) => ({ ...p, kept: true }))))).toBe(10);
    expect(displayedDuration(10, [])).toBe(10);
  });

  it("skips a position inside a cut, also through adjacent cuts", () => {
    expect(skipCuts(1.5, cuts)).toBe(2.25);
    expect(skipCuts(1, cuts)).toBe(1);
    expect(skipCuts(2.25, cuts)).toBe(2.25);
    const adjacent = [
      { start: 1, end: 2 },
      { start: 2, end: 3 },
    ];
    expect(skipCuts(1.5, adjacent)).toBe(3);
    expect(sourceTime(1, adjacent, 10)).toBe(3);
  });

  it.each([
    [44_100 * 2 * 90, "samples", 44_100, 2, 90],
    [48_000, "samples", 48_000, 1, 1],
    [12, "seconds", 44_100, 2, 12],
    [5, "samples", 0, 1, 0],
  ])("%s %s at %s Hz × %s channels last %s s", (units, unit, rate, channels, seconds) => {
    expect(unitsAsSeconds(units, unit, rate, channels)).toBe(seconds);
  });
});

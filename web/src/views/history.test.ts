import { describe, expect, it } from "vitest";
import type { JobProgress } from "../bridge/contract";
import { formatTimecode } from "../format/labels";
import { exportProgressText, historyCountLabel } from "./history";

const job = (unit: JobProgress["unit"], doneUnits: number, totalUnits: number) => ({ unit, doneUnits, totalUnits }) as JobProgress;

describe("history texts", () => {
  it.each([
    [0, false, "0 exports · newest first"],
    [1, false, "1 export · newest first"],
    [2, false, "2 exports · newest first"],
    [0, true, "1 in progress · 0 exports · newest first"],
    [500, true, "1 in progress · 500 exports · newest first"],
  ])("%s entries, running %s: %s", (n, running, label) => {
    expect(historyCountLabel(n, running)).toBe(label);
  });

  it.each([
    [95_500, "00:01:35.500"],
    [0, "00:00:00.000"],
    [7_200_000, "02:00:00.000"],
    [59_999.6, "00:01:00.000"],
  ])("an audio entry of %s ms lasts %s", (ms, text) => {
    expect(formatTimecode(ms / 1000)).toBe(text);
  });

  it.each([
    [job("tiles", 3, 12), "Tile 3 / 12"],
    [job("frames", 1200, 21600), "1,200 / 21,600 frames"],
    [job("samples", 44_100 * 2 * 30, 44_100 * 2 * 95.5), "00:00:30.000 / 00:01:35.500"],
    [job("seconds", 5, 10), "00:00:05.000 / 00:00:10.000"],
  ])("progress %o reads %s for a 44.1 kHz stereo file", (j, text) => {
    expect(exportProgressText(j, 44_100, 2)).toBe(text);
  });
});

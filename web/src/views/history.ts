// Texts of the history table.
import type { JobProgress } from "../bridge/contract";
import { formatCount, formatTimecode } from "../format/labels";
import { unitsAsSeconds } from "./audio/timeline";

/** "1 in progress · 2 exports · newest first". */
export function historyCountLabel(entries: number, running: boolean): string {
  const parts = [running ? "1 in progress" : null, `${entries} ${entries === 1 ? "export" : "exports"}`];
  return `${parts.filter(Boolean).join(" · ")} · newest first`;
}

/** How far a running export is, in its own unit. */
export function exportProgressText(job: JobProgress, sampleRate: number, channels: number): string {
  switch (job.unit) {
    case "tiles":
      return `Tile ${job.doneUnits} / ${job.totalUnits}`;
    case "frames":
      return `${formatCount(job.doneUnits)} / ${formatCount(job.totalUnits)} frames`;
    case "samples":
    case "seconds":
      return `${formatTimecode(unitsAsSeconds(job.doneUnits, job.unit, sampleRate, channels))} / ${formatTimecode(
        unitsAsSeconds(job.totalUnits, job.unit, sampleRate, channels),
      )}`;
    default:
      return `${job.doneUnits} / ${job.totalUnits}`;
  }
}

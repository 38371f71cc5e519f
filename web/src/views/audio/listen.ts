// What the audio studio can play and draw for its workspace.
import type { AudioFileInfo, Workspace } from "../../bridge/contract";
import { enhancedLabel } from "../../format/labels";
import { optionsMatch } from "../studio/panel";
import { cutsOf } from "./timeline";

export type ListenMode = "original" | "enhanced" | "vocals" | "music" | "trimmed";
export type PeaksLane = "source" | "processed" | "export" | "vocals" | "music";

/** The preview result still belongs to the current settings. */
export function resultCurrent(ws: Workspace): boolean {
  if (ws.previewOutdated) return false;
  if (ws.options.feature === "trim") return ws.trimPauses.length > 0;
  return ws.preview !== null && optionsMatch(ws.preview.options, ws.options);
}

/** The sources the user can switch between, none while there is nothing to compare. */
export function listenOptions(ws: Workspace): ListenMode[] {
  const file = ws.file as AudioFileInfo | null;
  if (!file) return [];
  if (ws.exportCompare?.playbackUrl) return ["original", "enhanced"];
  if (!resultCurrent(ws)) return [];
  switch (ws.options.feature) {
    case "vocals":
      return file.vocalsPlaybackUrl && file.musicPlaybackUrl ? ["original", "vocals", "music"] : [];
    case "trim":
      return ["original", "trimmed"];
    case "denoise":
    case "dereverb":
      return file.processedPlaybackUrl ? ["original", "enhanced"] : [];
    default:
      return [];
  }
}

/** The listen mode after the options changed: kept when still offered, else the last option. */
export const nextListenMode = (mode: ListenMode, options: ListenMode[]): ListenMode =>
  options.includes(mode) ? mode : (options[options.length - 1] ?? "original");

export function listenLabel(mode: ListenMode, ws: Workspace): string {
  switch (mode) {
    case "original":
      return "Original";
    case "trimmed":
      return "Trimmed";
    case "vocals":
      return "Vocals";
    case "music":
      return "Music";
    case "enhanced":
      return ws.options.feature === "dereverb" && !ws.exportCompare ? "Echo removed" : "Enhanced";
  }
}

/** The muted hint of the toolbar while nothing can be compared yet. */
export function unavailableListenText(ws: Workspace): string {
  const f = ws.options.feature;
  const pair = f === "vocals" ? "Original / Vocals / Music" : f === "trim" ? "Original / Trimmed" : "Original / Enhanced";
  return `${pair} available after preview`;
}

export interface Lane {
  key: string;
  label: string;
  peaks: PeaksLane;
  /** Listening to these modes highlights the lane. */
  heard: ListenMode[];
  /** Listening to these modes adds " · Listening" to its label. */
  named: ListenMode[];
  trim?: boolean;
  exported?: boolean;
  /** Length of the lane's own file when it differs from the source's (an earlier, trimmed export). */
  seconds?: number;
}

const lane = (key: string, label: string, peaks: PeaksLane, heard: ListenMode[], extra: Partial<Lane> = {}): Lane => ({
  key,
  label,
  peaks,
  heard,
  named: heard,
  ...extra,
});

/** The waveform lanes of the workspace, top to bottom. */
export function lanesFor(ws: Workspace): Lane[] {
  const o = ws.options;
  if (ws.exportCompare) {
    const seconds = ws.exportCompare.durationSeconds;
    return [lane("original", "Original", "source", ["original"]), lane("export", ws.exportCompare.label, "export", ["enhanced"], seconds === undefined ? {} : { seconds })];
  }
  if (!resultCurrent(ws)) return [lane("source", "Source", "source", [])];
  if (o.feature === "vocals") {
    const stem = o.export ?? "music";
    return [
      lane("original", "Original", "source", ["original"]),
      lane("vocals", "Vocals", "vocals", ["vocals"], { exported: stem === "vocals" }),
      lane("music", "Music", "music", ["music"], { exported: stem === "music" }),
    ];
  }
  if (o.feature === "trim") {
    return [{ key: "trim", label: "Trim preview", peaks: "source", heard: ["trimmed", "original"], named: ["trimmed"], trim: true }];
  }
  const label = o.feature === "dereverb" ? "Echo removed" : enhancedLabel({ feature: "denoise", strength: o.feature === "denoise" ? o.strength : "full" });
  return [lane("original", "Original", "source", ["original"]), lane("processed", label, "processed", ["enhanced"])];
}

/** Pauses cut and the time they save, while the trim result is current. */
export function trimSummary(ws: Workspace, duration: number): { count: number; saved: number; trimmed: number } | null {
  if (ws.options.feature !== "trim" || !resultCurrent(ws)) return null;
  const cuts = cutsOf(ws.trimPauses);
  if (cuts.length === 0) return null;
  const saved = cuts.reduce((sum, c) => sum + (c.end - c.start), 0);
  return { count: cuts.length, saved, trimmed: duration - saved };
}

// Where synchronised playback stands, by the clock the audio is rendered by.
//
// A media element routed into an audio context does not tell where the listener is: in the desktop
// web view its currentTime runs about a second ahead of what is heard once it plays through the
// context (the element has already handed that second to the context's input buffer). So the
// heard position is counted from the moment playback started or last moved, on the audio
// context's own clock, and the elements' times are only compared with one another.
import { skipCuts, type Cut } from "./timeline";

/** The source position `position` was heard at clock time `at` (both in seconds). */
export interface Anchor {
  position: number;
  at: number;
}

/** Heard position at clock time `now`; a clock read before the anchor never moves it back. */
export const clockPosition = (anchor: Anchor, now: number): number => anchor.position + Math.max(0, now - anchor.at);

/** Two sources further apart than this are lined up again. */
export const DRIFT_SECONDS = 0.03;
/** Playback stops this close before the end, so the last frame never plays past it. */
export const END_MARGIN_SECONDS = 0.02;

export type FrameStep =
  | { kind: "stop"; at: number }
  | { kind: "skip"; to: number }
  | { kind: "run"; position: number };

/**
 * What one playing frame does at heard position `heard`: stop at the end, jump over a cut pause to
 * exactly its end (in trimmed listening, `cuts` given), or go on.
 */
export function frameStep(heard: number, end: number, cuts: Cut[] | null): FrameStep {
  const at = cuts ? skipCuts(heard, cuts) : heard;
  if (at >= end - END_MARGIN_SECONDS) return { kind: "stop", at: end };
  if (at !== heard) return { kind: "skip", to: at };
  return { kind: "run", position: heard };
}

/** Where listening ends: the listened file's end, or the original's when that is shorter. */
export const playEnd = (end: number, originalSeconds: number): number =>
  Number.isFinite(originalSeconds) && originalSeconds > 0 ? Math.min(end, originalSeconds) : end;

/** Frames in a row a source must stay drifted before it is moved (media times tick in steps of ~40 ms). */
export const DRIFT_FRAMES = 8;

/**
 * Frames in a row a source has now been drifted from the original, after `before`: both elements' own
 * times are compared (they run ahead of the heard position by the same buffer), never an element's
 * time with the heard clock. A source is lined up again once this reaches `DRIFT_FRAMES`, so the
 * coarse steps of media time never make it jump back and forth.
 */
export const driftFrames = (before: number, sourceTime: number, originalTime: number): number =>
  Math.abs(sourceTime - originalTime) > DRIFT_SECONDS ? before + 1 : 0;

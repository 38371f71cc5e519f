// Time on the waveform lanes: zoom in pixels per second, the ruler, and the trimmed listening time,
// where cut pauses are skipped.
import type { TrimPause } from "../../bridge/contract";

export type AudioZoom = "fit" | number;

export const PPS_MIN = 1;
export const PPS_MAX = 200;
export const clampPps = (pps: number) => Math.min(PPS_MAX, Math.max(PPS_MIN, pps));

/** Pixels per second actually drawn. */
export function effectivePps(zoom: AudioZoom, laneWidth: number, duration: number): number {
  if (zoom !== "fit") return clampPps(zoom);
  return laneWidth > 0 && duration > 0 ? laneWidth / duration : PPS_MAX;
}

/**
 * The zoom after a step from `current` px/s (what is drawn now) towards `wanted`. A fitted recording can
 * be drawn outside 1 … 200 px/s (a long one below 1, a short one above 200); a step the bounds would turn
 * around keeps the zoom as it is, so "zoom out" never enlarges and "zoom in" never shrinks.
 */
export function zoomTowards(zoom: AudioZoom, current: number, wanted: number): AudioZoom {
  const next = clampPps(wanted);
  return Math.sign(next - current) === Math.sign(wanted - current) && next !== current ? next : zoom;
}
export const zoomInPps = (zoom: AudioZoom, current: number) => zoomTowards(zoom, current, current * 1.25);
export const zoomOutPps = (zoom: AudioZoom, current: number) => zoomTowards(zoom, current, current / 1.25);
export const wheelPps = (zoom: AudioZoom, current: number, delta: number) =>
  zoomTowards(zoom, current, current * Math.exp(-delta / 500));

/** The scroll that keeps `time` at `x` pixels from the lanes' left edge; never before 0 s. */
export const scrollKeeping = (time: number, x: number, pps: number) => Math.max(0, time - x / pps);

export function visibleRange(scroll: number, width: number, pps: number, duration: number): { start: number; end: number } {
  const start = Math.max(0, scroll);
  return { start, end: Math.min(duration, start + width / pps) };
}

/** Buckets asked for a lane: about two pixels each, within 64 … 4096. */
export const bucketsFor = (width: number) => Math.min(4096, Math.max(64, Math.ceil(width / 2)));

/** Height of each lane in an area holding `lanes` lanes 8 px apart, each with a 38 px label. */
export const laneHeight = (areaHeight: number, lanes: number) =>
  Math.max(48, (areaHeight - 8 * Math.max(0, lanes - 1)) / Math.max(1, lanes) - 38);

const RULER_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200];

export interface Tick {
  time: number;
  /** Position from the left, as a fraction of the ruler's width. */
  at: number;
}

/**
 * Ruler ticks over the visible range: at most about 12 steps, a tick at the start when none falls there.
 * `window` is the time the ruler's whole width stands for (width ÷ px/s). Zoomed out past the recording's
 * length the lanes end before the right edge, so the ticks must share the lanes' scale rather than
 * spread the recording across the width.
 */
export function rulerTicks(start: number, end: number, duration: number, window = end - start): Tick[] {
  const span = Math.max(0.001, end - start);
  const across = Math.max(span, window);
  const step = RULER_STEPS.find((s) => span / s <= 12) ?? 7200;
  const ticks: Tick[] = [];
  // "+ 0" keeps a first tick at 0 s from reading as -0.
  for (let t = Math.ceil(start / step - 1e-9) * step + 0; t <= end + 0.001 && t <= duration; t += step) {
    ticks.push({ time: t, at: (t - start) / across });
  }
  if (ticks.length === 0 || ticks[0].time > 0) {
    const first = Math.max(0, start);
    if (ticks.length === 0 || ticks[0].time !== first) ticks.unshift({ time: first, at: (first - start) / across });
  }
  return ticks;
}

/** Width of one character of a ruler label (10 px mono) and what a label adds around its text. */
const RULER_CHAR_PX = 6.5;
const RULER_LABEL_PAD_PX = 4;
const RULER_LABEL_GAP_PX = 6;

export interface RulerLabel extends Tick {
  text: string;
  /** Drawn to the left of its tick, so the last label stays inside the ruler. */
  end: boolean;
}

/**
 * The ticks a ruler of `width` px labels: each label drawn right of its tick (left of it near the end),
 * and a label that would touch the one kept before it skipped, so labels never collide at any width.
 * The end of the ruler keeps its label over the ones just before it; the first label always stays.
 */
export function rulerLabels(ticks: Tick[], width: number, label: (t: Tick) => string): RulerLabel[] {
  const kept: (RulerLabel & { left: number; right: number })[] = [];
  const fits = (left: number) => kept.length === 0 || left >= kept[kept.length - 1].right + RULER_LABEL_GAP_PX;
  for (const t of ticks) {
    const text = label(t);
    const end = t.at > 0.95;
    const w = text.length * RULER_CHAR_PX + RULER_LABEL_PAD_PX;
    const x = t.at * width;
    const left = end ? x - w : x;
    if (end) while (kept.length > 1 && !fits(left)) kept.pop();
    if (fits(left)) kept.push({ ...t, text, end, left, right: left + w });
  }
  return kept.map(({ left: _l, right: _r, ...l }) => l);
}

const two = (n: number) => String(n).padStart(2, "0");

/** Whole seconds as mm:ss, or h:mm:ss when the reference reaches an hour or the time has hours. */
export function shortDuration(seconds: number, reference: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  return reference >= 3600 || h !== 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export interface Cut {
  start: number;
  end: number;
}

/** The pauses the user cuts, as source-time intervals in order. */
export const cutsOf = (pauses: TrimPause[]): Cut[] =>
  pauses
    .filter((p) => !p.kept)
    .map((p) => ({ start: p.cutStart, end: p.cutEnd }))
    .sort((a, b) => a.start - b.start);

/** A position inside a cut moves to its end (adjacent cuts are passed in turn). */
export function skipCuts(position: number, cuts: Cut[]): number {
  let pos = position;
  for (let i = 0; i < cuts.length + 2; i++) {
    const inside = cuts.find((c) => pos >= c.start && pos < c.end);
    if (!inside) break;
    pos = inside.end;
  }
  return pos;
}

const cutBefore = (source: number, cuts: Cut[]) =>
  cuts.reduce((sum, c) => sum + Math.max(0, Math.min(source, c.end) - c.start), 0);

/** Listening time of a source position when the cut pauses are left out. */
export const displayedTime = (source: number, cuts: Cut[]) => source - cutBefore(source, cuts);

export const displayedDuration = (duration: number, cuts: Cut[]) => duration - cutBefore(duration, cuts);

/** The source position at a listening time: walks the source, skipping cut pauses. */
export function sourceTime(displayed: number, cuts: Cut[], duration: number): number {
  let t = 0;
  let remaining = Math.max(0, displayed);
  for (const c of cuts) {
    const gap = Math.max(0, c.start - t);
    if (remaining < gap) return Math.min(duration, t + remaining);
    remaining -= gap;
    t = Math.max(t, c.end);
  }
  return Math.min(duration, t + remaining);
}

/** Seconds of job progress: audio samples count every channel. */
export function unitsAsSeconds(units: number, unit: string, sampleRate: number, channels: number): number {
  if (unit !== "samples") return units;
  const perSecond = sampleRate * Math.max(1, channels);
  return perSecond > 0 ? units / perSecond : 0;
}

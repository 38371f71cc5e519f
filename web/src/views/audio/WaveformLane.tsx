import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { TrimPause } from "../../bridge/contract";
import { cx } from "../../kit";
import { useStore } from "../../store/StoreProvider";
import type { Lane } from "./listen";
import { bucketsFor, visibleRange } from "./timeline";

const PEAKS_WAIT_MS = 120;

const RESULT_COLORS: Record<string, string> = { processed: "#8ad8ff", vocals: "#8ad8ff", music: "#c9ccd1" };

/**
 * The ink of a lane's bars: a fresh result (processed, stems) is drawn opaque in its own colour; the
 * source and an earlier export it is compared with are drawn in the muted grey.
 */
export function laneInk(peaks: Lane["peaks"]): { color: string; alpha: number } {
  const color = RESULT_COLORS[peaks];
  return color ? { color, alpha: 1 } : { color: "#9ca1a9", alpha: 0.55 };
}

/** "−1.5 s", "−2 s": what a cut pause saves. */
export function savedLabel(seconds: number): string {
  const tenths = Math.round(seconds * 10) / 10;
  return `−${Number.isInteger(tenths) ? tenths : tenths.toFixed(1)} s`;
}

export interface WaveformLaneProps {
  fileId: string;
  lane: Lane;
  width: number;
  height: number;
  duration: number;
  pps: number;
  scroll: number;
  highlighted: boolean;
  listening: boolean;
  pauses: TrimPause[];
  onSeek(sourceSeconds: number): void;
  onTogglePause(pause: TrimPause): void;
}

function draw(canvas: HTMLCanvasElement, peaks: number[], lane: Lane, width: number, height: number, start: number, pps: number, pauses: TrimPause[]) {
  const dpr = window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  canvas.width = Math.max(1, Math.round(width * dpr));
  canvas.height = Math.max(1, Math.round(height * dpr));
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const mid = height / 2;
  ctx.fillStyle = "rgba(255,255,255,0.08)";
  ctx.fillRect(0, Math.floor(mid), width, 1);
  const buckets = peaks.length / 2;
  if (buckets > 0) {
    const ink = laneInk(lane.peaks);
    ctx.fillStyle = ink.color;
    ctx.globalAlpha = ink.alpha;
    const bw = width / buckets;
    for (let b = 0; b < buckets; b++) {
      const lo = peaks[b * 2];
      const hi = peaks[b * 2 + 1];
      const top = mid - hi * mid;
      const bottom = mid - lo * mid;
      ctx.fillRect(b * bw, top, Math.max(1, bw - 0.5), Math.max(1, bottom - top));
    }
    ctx.globalAlpha = 1;
  }
  if (!lane.trim) return;
  for (const p of pauses) {
    const x0 = Math.max(0, (p.cutStart - start) * pps);
    const x1 = Math.min(width, (p.cutEnd - start) * pps);
    if (x1 <= x0) continue;
    if (p.kept) {
      ctx.strokeStyle = "rgba(255,255,255,0.18)";
      ctx.strokeRect(x0 + 0.5, 0.5, x1 - x0 - 1, height - 1);
      continue;
    }
    ctx.fillStyle = "rgba(255,90,31,0.12)";
    ctx.fillRect(x0, 0, x1 - x0, height);
    ctx.save();
    ctx.beginPath();
    ctx.rect(x0, 0, x1 - x0, height);
    ctx.clip();
    ctx.strokeStyle = "rgba(255,90,31,0.35)";
    for (let x = Math.floor(x0 / 6) * 6 - 6; x < x1; x += 6) {
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x + 4, height);
      ctx.stroke();
    }
    ctx.restore();
    const centre = ((p.cutStart + p.cutEnd) / 2 - start) * pps;
    if (centre >= 0 && centre <= width) {
      ctx.fillStyle = "rgba(255,122,69,0.95)";
      ctx.font = '10px "Geist Mono"';
      ctx.textAlign = "center";
      ctx.fillText(savedLabel(p.savedSeconds), centre, mid - 6);
    }
  }
}

/** One waveform lane: peaks of the visible time range, and for trimming the pauses to keep or cut. */
export function WaveformLane({ fileId, lane, width, height, duration: sourceDuration, pps, scroll, highlighted, listening, pauses, onSeek, onTogglePause }: WaveformLaneProps) {
  const { store } = useStore();
  const canvas = useRef<HTMLCanvasElement>(null);
  const [peaks, setPeaks] = useState<number[]>([]);
  // A lane draws its own file on the ruler's time scale: an export shorter than the source ends early.
  const duration = lane.seconds ?? sourceDuration;
  const { start, end } = visibleRange(scroll, width, pps, duration);
  const drawnWidth = Math.max(0, Math.min(width, (end - start) * pps));

  // Peaks follow the view, once the view has stood still for a moment (start and end follow from the
  // zoom, scroll and width listed below). An answer for a view that has changed since is dropped.
  useEffect(() => {
    if (width <= 0 || duration <= 0 || end <= start) return;
    let live = true;
    const timer = setTimeout(() => {
      store.getAudioPeaks({ fileId, lane: lane.peaks, startSec: start, endSec: end, buckets: bucketsFor(width) }).then(
        (answer) => live && setPeaks(answer.peaks),
        () => {},
      );
    }, PEAKS_WAIT_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [store, fileId, lane.peaks, duration, pps, scroll, width]);

  useEffect(() => {
    if (canvas.current && width > 0) draw(canvas.current, peaks, lane, drawnWidth, height, start, pps, pauses);
  }, [peaks, lane, drawnWidth, height, start, pps, pauses, width]);

  const press = useRef<{ x: number; moved: boolean } | null>(null);
  const timeAt = (e: ReactPointerEvent) => {
    const r = e.currentTarget.getBoundingClientRect();
    return start + (e.clientX - r.left) / pps;
  };
  const name = `${lane.label}${lane.exported ? " · Will be exported" : ""}${listening ? " · Listening" : ""}`;
  return (
    <div className={cx("ty-lane", highlighted && "is-listening", lane.exported && "is-exported")} data-lane={lane.key}>
      <span className="ty-lanelab ty-label">{name}</span>
      <canvas
        ref={canvas}
        className="ty-lane__canvas"
        style={{ width: drawnWidth, height }}
        aria-label={`${lane.label} waveform`}
        role="img"
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture?.(e.pointerId);
          press.current = { x: e.clientX, moved: false };
        }}
        onPointerMove={(e) => {
          const p = press.current;
          if (!p || e.buttons !== 1) return;
          if (Math.abs(e.clientX - p.x) > 2) p.moved = true;
          if (p.moved) onSeek(timeAt(e));
        }}
        onPointerUp={(e) => {
          const p = press.current;
          press.current = null;
          if (!p || p.moved) return;
          const t = timeAt(e);
          const pause = lane.trim ? pauses.find((q) => t >= q.cutStart && t < q.cutEnd) : undefined;
          if (pause) onTogglePause(pause);
          else onSeek(t);
        }}
      />
    </div>
  );
}

import { useEffect, useState } from "react";
import { cx, useReducedMotion } from "./motion";

export interface ProgressBarProps {
  value?: number;
  blocks?: number;
  indeterminate?: boolean;
  variant?: "panel" | "screen";
  label?: string;
  /** The label is only the bar's accessible name; nothing of it is drawn. */
  labelHidden?: boolean;
  showPercent?: boolean;
}

/** Density (0 empty … 4 solid) of each block for a value from 0 to 100. */
export function blockDensities(value: number, count: number): number[] {
  const v = Math.min(100, Math.max(0, value));
  const solid = (v / 100) * count;
  const out: number[] = Array.from({ length: count }, (_, i) => (i < solid ? 4 : 0));
  if (v > 0 && v < 100) {
    const first = out.indexOf(0);
    if (first >= 0) [3, 2, 1].forEach((d, k) => first + k < count && (out[first + k] = d));
  }
  return out;
}

/** The four-block comet of an indeterminate bar at one position (0 … count + 6). */
export function cometDensities(position: number, count: number): number[] {
  return Array.from({ length: count }, (_, i) => {
    const distance = position - i;
    return distance >= 0 && distance < 4 ? 4 - distance : 0;
  });
}

/** A row of dithered blocks in the ready colour. */
export function ProgressBar({ value = 0, blocks = 24, indeterminate, variant = "panel", label, labelHidden, showPercent }: ProgressBarProps) {
  const reduced = useReducedMotion();
  const [pos, setPos] = useState(0);
  useEffect(() => {
    if (!indeterminate || reduced) return;
    const t = setInterval(() => setPos((p) => (p + 1) % (blocks + 7)), 70);
    return () => clearInterval(t);
  }, [indeterminate, reduced, blocks]);
  const densities = indeterminate ? cometDensities(reduced ? 3 : pos, blocks) : blockDensities(value, blocks);
  const rounded = Math.round(value);
  return (
    <div className={cx("ty-progress", `ty-progress--${variant}`)}>
      {label && !labelHidden && <span className="ty-label ty-progress__label">{label}</span>}
      <div
        className={cx("ty-progress__blocks", variant === "screen" ? "ty-screen" : "ty-well")}
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={indeterminate ? undefined : rounded}
      >
        {densities.map((d, i) => (
          <i key={i} className={cx("ty-progress__block", d > 0 && `ty-d${d}`)} />
        ))}
      </div>
      {showPercent && !indeterminate && <span className="ty-data ty-progress__pct">{rounded}%</span>}
    </div>
  );
}

import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { cx } from "./motion";

export interface FaderProps {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  onChange: (value: number) => void;
  showHead?: boolean;
  format?: (value: number) => string;
  ticks?: number;
  length?: number;
  disabled?: boolean;
}

/** Snaps to the step from the minimum and keeps the value within the range. */
export function snapFader(value: number, min: number, max: number, step: number): number {
  const snapped = min + Math.round((value - min) / step) * step;
  return Math.min(max, Math.max(min, Number(snapped.toFixed(10))));
}

/** A range slider with an accent-filled track, a key-shaped thumb and tick dots. */
export function Fader({
  label,
  value,
  min,
  max,
  step = 1,
  onChange,
  showHead = true,
  format = String,
  ticks = 11,
  length = 200,
  disabled,
}: FaderProps) {
  const track = useRef<HTMLDivElement>(null);
  const range = max - min || 1;
  const frac = (value - min) / range;
  const set = (v: number) => {
    const next = snapFader(v, min, max, step);
    if (next !== value) onChange(next);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const big = Math.max(step, range / 10);
    const moves: Record<string, number> = {
      ArrowRight: value + step,
      ArrowUp: value + step,
      ArrowLeft: value - step,
      ArrowDown: value - step,
      PageUp: value + big,
      PageDown: value - big,
      Home: min,
      End: max,
    };
    if (!(e.key in moves)) return;
    e.preventDefault();
    set(moves[e.key]);
  };
  const fromPointer = (e: PointerEvent) => {
    const r = track.current?.getBoundingClientRect();
    if (!r || r.width === 0) return;
    set(min + ((e.clientX - r.left) / r.width) * range);
  };
  return (
    <div className={cx("ty-fader", disabled && "is-disabled")} style={{ width: length }}>
      {showHead && (
        <div className="ty-fader__head">
          <span className="ty-label">{label}</span>
          <span className="ty-data">{format(value)}</span>
        </div>
      )}
      <div
        ref={track}
        className="ty-fader__track ty-well"
        role="slider"
        aria-label={label}
        aria-valuemin={min}
        aria-valuemax={max}
        aria-valuenow={value}
        aria-valuetext={format(value)}
        aria-disabled={disabled || undefined}
        tabIndex={disabled ? -1 : 0}
        onKeyDown={disabled ? undefined : onKeyDown}
        onPointerDown={(e) => {
          if (disabled) return;
          (e.target as Element).setPointerCapture?.(e.pointerId);
          fromPointer(e);
        }}
        onPointerMove={(e) => !disabled && e.buttons === 1 && fromPointer(e)}
      >
        <div className="ty-fader__fill" style={{ width: `${frac * 100}%` }} />
        <div className="ty-fader__thumb" style={{ left: `${frac * 100}%` }} />
      </div>
      {ticks > 0 && (
        <div className="ty-fader__ticks" aria-hidden="true">
          {Array.from({ length: ticks }, (_, i) => (
            <i key={i} className={cx("ty-fader__tick", i / Math.max(ticks - 1, 1) <= frac + 1e-9 && "is-lit")} />
          ))}
        </div>
      )}
    </div>
  );
}

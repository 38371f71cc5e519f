import { useEffect, useState } from "react";
import { cx, useReducedMotion } from "./motion";

export type MatrixState = "idle" | "active" | "done" | "error";

const DEFAULT_LABELS: Record<MatrixState, string> = { idle: "Ready", active: "Working", done: "Done", error: "Error" };

export interface ActivityMatrixProps {
  state?: MatrixState;
  columns?: number;
  rows?: number;
  dot?: number;
  gap?: number;
  density?: number;
  interval?: number;
  label?: string;
}

function litDots(state: MatrixState, cols: number, rows: number, density: number, reduced: boolean): boolean[] {
  const cells = Array.from({ length: cols * rows }, (_, i) => ({ c: i % cols, r: Math.floor(i / cols) }));
  switch (state) {
    case "idle":
      return cells.map(({ c, r }) => c === Math.floor(cols / 2) && r === Math.floor(rows / 2));
    case "done":
      return cells.map(() => true);
    case "error":
      return cells.map(({ c, r }) => {
        const n = Math.max(cols, rows) - 1 || 1;
        const u = (c * n) / Math.max(cols - 1, 1);
        const v = (r * n) / Math.max(rows - 1, 1);
        return Math.round(u) === Math.round(v) || Math.round(u) === n - Math.round(v);
      });
    case "active":
      return reduced ? cells.map(({ c, r }) => (c + r) % 2 === 0) : cells.map(() => Math.random() < density);
  }
}

/** A small dot grid on a screen that tells whether something is running. */
export function ActivityMatrix({
  state = "idle",
  columns = 3,
  rows,
  dot = 3,
  gap,
  density = 0.38,
  interval = 110,
  label,
}: ActivityMatrixProps) {
  const rowCount = rows ?? columns;
  const gapPx = gap ?? Math.max(1, Math.round(dot * 0.67));
  const reduced = useReducedMotion();
  const [frame, setFrame] = useState(0);
  useEffect(() => {
    if (state !== "active" || reduced) return;
    const t = setInterval(() => setFrame((f) => f + 1), interval);
    return () => clearInterval(t);
  }, [state, reduced, interval]);
  const lit = litDots(state, columns, rowCount, density, reduced);
  void frame;
  return (
    <span
      role="status"
      aria-label={label ?? DEFAULT_LABELS[state]}
      className={cx("ty-matrix", `is-${state}`)}
      style={{
        gridTemplateColumns: `repeat(${columns}, ${dot}px)`,
        gridAutoRows: `${dot}px`,
        gap: `${gapPx}px`,
        padding: `${gapPx}px`,
      }}
    >
      {lit.map((on, i) => (
        <i key={i} className={cx("ty-matrix__dot", on && "is-lit")} />
      ))}
    </span>
  );
}

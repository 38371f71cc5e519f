import { useEffect, useMemo, useState } from "react";
import { layoutText } from "./dotFont";
import { cx, useReducedMotion } from "./motion";

const MARK_9 = ["..#####..", ".##...##.", "##.......", "##.......", "##.......", "##.......", "##.......", ".##...##.", "..#####.."];
const MARK_5 = [".###.", "#....", "#....", "#....", ".###."];

export interface LogoProps {
  size?: number;
  variant?: "tile" | "dots";
  tone?: "orange" | "ink" | "white";
  mark?: boolean;
  wordmark?: boolean;
  wordmarkScale?: number;
  glow?: boolean;
  boot?: boolean;
}

/** The product mark (a dotted monogram) and the dotted wordmark. */
export function Logo({ size = 32, variant = "tile", tone = "orange", mark = true, wordmark = false, wordmarkScale = 1, glow, boot }: LogoProps) {
  const reduced = useReducedMotion();
  const grid = size < 24 ? MARK_5 : MARK_9;
  const n = grid.length;
  const [start, step, radius] = n === 9 ? [16, 12, 4.3] : [26, 19, 7];
  const cells = useMemo(
    () => grid.flatMap((row, y) => [...row].map((c, x) => ({ x, y, lit: c === "#" }))),
    [grid],
  );
  const litOrder = useMemo(() => {
    const lit = cells.map((c, i) => (c.lit ? i : -1)).filter((i) => i >= 0);
    for (let i = lit.length - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [lit[i], lit[j]] = [lit[j], lit[i]];
    }
    return lit;
  }, [cells]);
  const animate = boot && !reduced;
  const [shown, setShown] = useState(animate ? 0 : litOrder.length);
  useEffect(() => {
    if (!animate) {
      setShown(litOrder.length);
      return;
    }
    setShown(0);
    const t = setInterval(() => setShown((s) => (s >= litOrder.length ? s : s + 1)), 45);
    return () => clearInterval(t);
  }, [animate, litOrder]);
  const visible = new Set(litOrder.slice(0, shown));
  const glowing = glow ?? (tone === "orange" && size >= 32);
  const cell = (size / 128) * 12 * wordmarkScale;
  const word = layoutText("CORVEL");
  return (
    <span className={cx("ty-logo", `ty-logo--${tone}`, glowing && "is-glow")} role="img" aria-label="Corvel Studio">
      {mark && (
        <svg width={size} height={size} viewBox="0 0 128 128" aria-hidden="true" className="ty-logo__mark">
          {variant === "tile" && <rect width="128" height="128" rx="26" className="ty-logo__tile" />}
          {cells.map((c, i) =>
            c.lit && visible.has(i) ? (
              <circle key={i} cx={start + step * c.x} cy={start + step * c.y} r={radius} className="ty-logo__dot is-lit" />
            ) : variant === "tile" ? (
              <circle key={i} cx={start + step * c.x} cy={start + step * c.y} r={radius} className="ty-logo__dot" />
            ) : null,
          )}
        </svg>
      )}
      {wordmark && (
        <svg
          width={word.columns * cell}
          height={7 * cell}
          aria-hidden="true"
          className="ty-logo__word"
          style={mark ? { marginLeft: 0.22 * size } : undefined}
        >
          {word.dots
            .filter((d) => d.lit)
            .map((d, i) => (
              <circle key={i} cx={d.x * cell + cell / 2} cy={d.y * cell + cell / 2} r={0.42 * cell} className="ty-logo__dot is-lit" />
            ))}
        </svg>
      )}
    </span>
  );
}

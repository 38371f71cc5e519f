import { layoutText } from "./dotFont";
import { cx } from "./motion";

export type LedColor = "green" | "amber" | "red" | "ice" | "orange";

export interface LedDisplayProps {
  value: string | number;
  digits?: number;
  fill?: "zero" | "blank";
  cell?: number;
  color?: LedColor;
  glow?: boolean;
  ghost?: boolean;
  label?: string;
  unit?: string;
}

/** Text drawn in the 5 × 7 dot font on a small screen. */
export function LedDisplay({ value, digits, fill = "blank", cell = 4, color = "green", glow, ghost = true, label, unit }: LedDisplayProps) {
  let text = String(value);
  if (digits && text.length < digits) text = (fill === "zero" ? "0" : " ").repeat(digits - text.length) + text;
  const { dots, columns } = layoutText(text);
  const name = [label, String(value), unit].filter(Boolean).join(" ");
  return (
    <span className={cx("ty-led", color !== "green" && `ty-led--${color}`, glow && "is-glow")} role="img" aria-label={name}>
      {label && <span className="ty-label ty-led__label" aria-hidden="true">{label}</span>}
      <span className="ty-led__screen ty-screen">
        <svg width={Math.max(columns, 1) * cell} height={7 * cell} aria-hidden="true">
          {dots.map((d, i) =>
            d.lit || ghost ? (
              <circle
                key={i}
                cx={d.x * cell + cell / 2}
                cy={d.y * cell + cell / 2}
                r={cell * 0.38}
                className={d.lit ? "ty-led__dot is-lit" : "ty-led__dot"}
              />
            ) : null,
          )}
        </svg>
      </span>
      {unit && <span className="ty-label ty-led__unit" aria-hidden="true">{unit}</span>}
    </span>
  );
}

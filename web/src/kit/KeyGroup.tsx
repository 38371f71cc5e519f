import { useRef, type KeyboardEvent } from "react";
import { cx } from "./motion";

export interface KeyOption<T> {
  value: T;
  label: string;
  disabled?: boolean;
  tooltip?: string;
}

export interface KeyGroupProps<T> {
  label: string;
  options: KeyOption<T>[];
  value: T;
  onChange: (value: T) => void;
  size?: "sm" | "md";
  className?: string;
}

/** A radio group of keys; the latched key is the value. */
export function KeyGroup<T extends string | number>({ label, options, value, onChange, size = "md", className }: KeyGroupProps<T>) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const enabled = options.map((o, i) => (o.disabled ? -1 : i)).filter((i) => i >= 0);
  const choose = (i: number) => {
    refs.current[i]?.focus();
    onChange(options[i].value);
  };
  const onKeyDown = (e: KeyboardEvent, i: number) => {
    if (enabled.length === 0) return;
    const pos = enabled.indexOf(i);
    let next: number | null = null;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") next = enabled[(pos + 1) % enabled.length];
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") next = enabled[(pos - 1 + enabled.length) % enabled.length];
    else if (e.key === "Home") next = enabled[0];
    else if (e.key === "End") next = enabled[enabled.length - 1];
    if (next === null) return;
    e.preventDefault();
    choose(next);
  };
  const selected = options.findIndex((o) => o.value === value);
  const tabStop = selected >= 0 && !options[selected].disabled ? selected : enabled[0];
  return (
    <div role="radiogroup" aria-label={label} className={cx("ty-seg", `ty-seg-${Math.min(options.length, 4)}`, className)}>
      <span className="ty-sr">{label}</span>
      {options.map((o, i) => {
        const on = o.value === value;
        return (
          <button
            key={String(o.value)}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="radio"
            aria-checked={on}
            aria-disabled={o.disabled || undefined}
            title={o.tooltip}
            tabIndex={i === tabStop ? 0 : -1}
            className={cx("ty-key", size === "sm" && "ty-sm", on && "ty-latched is-on", o.disabled && "ty-off is-disabled")}
            onClick={() => !o.disabled && onChange(o.value)}
            onKeyDown={(e) => onKeyDown(e, i)}
          >
            {on && <span className="ty-dotmark" aria-hidden="true" />}
            {o.label}
          </button>
        );
      })}
    </div>
  );
}

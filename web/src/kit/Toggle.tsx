import { cx } from "./motion";

/** An on/off switch key. */
export function Toggle({ label, on, onChange, disabled }: { label: string; on: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      disabled={disabled}
      className={cx("ty-toggle", on && "is-on", disabled && "is-disabled")}
      onClick={() => onChange(!on)}
    >
      <span className="ty-toggle__slot ty-well" aria-hidden="true">
        <span className="ty-toggle__knob" />
      </span>
      <span className="ty-label">{label}</span>
    </button>
  );
}

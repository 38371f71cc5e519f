import { cx } from "./motion";

/** A small circular light with a hidden label. */
export function StatusLight({ state = "none", size = "md", label }: { state?: "active" | "none"; size?: "sm" | "md"; label: string }) {
  return (
    <span className={cx("ty-status-light", `ty-status-light--${size}`, state === "active" && "is-on")}>
      <span className="ty-sr">{label}</span>
    </span>
  );
}

import type { ButtonHTMLAttributes, ReactNode } from "react";
import { forwardRef } from "react";
import { cx } from "./motion";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "default" | "primary" | "ghost" | "deck";
  size?: "sm" | "md" | "lg";
  pressed?: boolean;
  icon?: ReactNode;
}

/** A raised hardware key; pressed keys latch and light their LED. */
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "md", pressed, icon, className, children, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-pressed={pressed === undefined ? undefined : pressed}
      className={cx(
        "ty-btn",
        "ty-key",
        variant === "primary" && "ty-btn--primary ty-primary",
        variant === "ghost" && "ty-btn--ghost ty-ghost",
        variant === "deck" && "ty-btn--deck",
        size === "sm" && "ty-sm",
        size === "lg" && "ty-lg",
        pressed && "is-pressed ty-latched",
        rest.disabled && "is-disabled",
        className,
      )}
      {...rest}
    >
      {pressed !== undefined && <span className={cx("ty-btn__led", pressed && "is-lit")} aria-hidden="true" />}
      {icon && <span className="ty-btn__icon" aria-hidden="true">{icon}</span>}
      {children}
    </button>
  );
});

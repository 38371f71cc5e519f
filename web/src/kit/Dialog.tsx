import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";
import { focusables, trapTab } from "./focus";
import { cx } from "./motion";
import { Window } from "./Window";

export interface DialogProps {
  title: string;
  onClose: () => void;
  tag?: string;
  meta?: ReactNode;
  alert?: boolean;
  /** A visible heading; without one the title is repeated for assistive technology only. */
  heading?: ReactNode;
  closeOnEscape?: boolean;
  closeOnBackdrop?: boolean;
  className?: string;
  children?: ReactNode;
}

/** A modal window over a backdrop that keeps the focus inside until it closes. */
export function Dialog({ title, onClose, tag, meta, alert, heading, closeOnEscape = true, closeOnBackdrop = false, className, children }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const root = box.current;
    if (root) focusables(root)[0]?.focus();
    return () => {
      if (previous && previous.isConnected) previous.focus();
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      if (closeOnEscape) onClose();
      return;
    }
    if (box.current) trapTab(box.current, e);
  };
  return (
    <div className="ty-modal">
      <div className="ty-modal__backdrop" onMouseDown={() => closeOnBackdrop && onClose()} />
      <div
        ref={box}
        role={alert ? "alertdialog" : "dialog"}
        aria-modal="true"
        aria-labelledby={titleId}
        className={cx("ty-dialog", className)}
        onKeyDown={onKeyDown}
      >
        <Window
          title={
            <>
              {tag && <span className="ty-pill ty-pill--warn">{tag}</span>}
              <span id={titleId}>{title}</span>
            </>
          }
          meta={meta}
          captions={["close"]}
          onCaption={onClose}
        >
          {heading ?? <h2 className="ty-sr">{title}</h2>}
          {children}
        </Window>
      </div>
    </div>
  );
}

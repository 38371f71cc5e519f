import { useRef, useState, type PointerEvent, type ReactNode } from "react";
import { ActivityMatrix, type MatrixState } from "./ActivityMatrix";
import { cx } from "./motion";

export type Caption = "minimize" | "maximize" | "close";
const CAPTION_LABELS: Record<Caption, string> = { minimize: "Minimize", maximize: "Maximize", close: "Close" };
const CAPTION_GLYPHS: Record<Caption, string> = { minimize: "–", maximize: "□", close: "×" };

export interface WindowProps {
  title: ReactNode;
  titleId?: string;
  icon?: ReactNode;
  matrix?: MatrixState;
  meta?: ReactNode;
  captions?: Caption[];
  onCaption?: (caption: Caption) => void;
  footer?: ReactNode[];
  draggable?: boolean;
  className?: string;
  children?: ReactNode;
}

/** The chrome of dialogs: a metal title bar, a body and an optional status footer. */
export function Window({ title, titleId, icon, matrix, meta, captions = [], onCaption, footer, draggable, className, children }: WindowProps) {
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number } | null>(null);
  const onPointerDown = (e: PointerEvent) => {
    if (!draggable || (e.target as Element).closest("button")) return;
    drag.current = { x: e.clientX - offset.x, y: e.clientY - offset.y };
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent) => {
    if (drag.current) setOffset({ x: e.clientX - drag.current.x, y: e.clientY - drag.current.y });
  };
  return (
    <section
      className={cx("ty-win", className)}
      style={offset.x || offset.y ? { transform: `translate(${offset.x}px, ${offset.y}px)` } : undefined}
    >
      <header
        className={cx("ty-win__bar ty-strip", draggable && "is-draggable")}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={() => (drag.current = null)}
      >
        {matrix && <ActivityMatrix state={matrix} />}
        {icon && <span className="ty-win__icon">{icon}</span>}
        <span className="ty-win__title" id={titleId}>
          {title}
        </span>
        {meta && <span className="ty-win__meta">{meta}</span>}
        <span className="ty-grille" aria-hidden="true" />
        {captions.map((c) => (
          <button key={c} type="button" className="ty-cap" aria-label={CAPTION_LABELS[c]} title={CAPTION_LABELS[c]} onClick={() => onCaption?.(c)}>
            {CAPTION_GLYPHS[c]}
          </button>
        ))}
      </header>
      <div className="ty-win__body">{children}</div>
      {footer && footer.length > 0 && (
        <footer className="ty-win__footer">
          {footer.map((cell, i) => (
            <span key={i} className="ty-win__cell ty-label">
              {cell}
            </span>
          ))}
        </footer>
      )}
    </section>
  );
}

import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode, type RefObject } from "react";
import type { DisplayImage, Studio } from "../../bridge/contract";
import { cx } from "../../kit";
import { useElementSize } from "../../kit/useElementSize";
import { useStore } from "../../store/StoreProvider";
import type { Comparison } from "./panel";
import { useDecoded } from "./useDecoded";
import { centredPan, clampDivider, cssScale, effectiveZoom, fitZoom, wheelDelta, wheelZoom, type Size } from "./zoom";

const UNMEASURED: Size = { width: 800, height: 500 };

const devicePixelRatio = () => (typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1);

export interface ViewerProps {
  studio: Studio;
  /** Changes when another file opens, so the view centres again. */
  fileKey: string;
  source: DisplayImage | null;
  /** The before/after pair, or null to show only the source. */
  comparison: Comparison | null;
  enhancedStamp: string;
  outdated: boolean;
  sourceStamp: string | null;
  /** Muted playback of a video: the element shows only while playing. */
  video?: { ref: RefObject<HTMLVideoElement>; url: string; playing: boolean } | null;
  dimmed: boolean;
  children?: ReactNode;
}

/** What the ports draw: the pictures with their stamps. */
type Shown = Pick<ViewerProps, "fileKey" | "source" | "comparison" | "enhancedStamp" | "outdated" | "sourceStamp">;

const hasPicture = (s: Shown) => s.source !== null || s.comparison !== null;

/**
 * The pictures to draw: the given ones once the web view has decoded them; until then the ones drawn
 * before, so a new picture never shows blank or before it can be placed. Without any picture to show
 * yet (a video frame on its way) the same file keeps its last one.
 */
function useShownPictures(next: Shown): Shown {
  const ready = useDecoded([next.source?.url, next.comparison?.before.url, next.comparison?.after.url]);
  const last = useRef<Shown | null>(null);
  const prev = last.current;
  const keep = prev !== null && (!ready || (!hasPicture(next) && prev.fileKey === next.fileKey));
  const shown = keep ? prev : next;
  last.current = shown;
  return shown;
}

/** The before/after viewer: split or side by side, zoom and pan shared by both sides. */
export function Viewer(props: ViewerProps) {
  const { studio, fileKey, video, dimmed, children } = props;
  // The file key is the given one even while the previous file's picture stays up: an import resets
  // the pan, and that picture must stay centred meanwhile.
  const { source, comparison, enhancedStamp, outdated, sourceStamp } = useShownPictures(props);
  const { store, state } = useStore();
  const view = state.viewer[studio];
  // The port that shows the (before) picture: the whole stage in split mode, the left half side by side.
  const { ref: portRef, element: portEl, size: port } = useElementSize<HTMLDivElement>(UNMEASURED, false);
  const rootRef = useRef<HTMLDivElement>(null);
  const dpr = devicePixelRatio();
  const shown = comparison ? comparison.after : source;
  const image: Size = shown ? { width: shown.width, height: shown.height } : { width: 0, height: 0 };
  const zoom = effectiveZoom(view.zoom, port, image, dpr);
  // The zoom keys step from the fitted picture's zoom, which only the drawn port knows.
  const fit = fitZoom(port, image, dpr);
  useLayoutEffect(() => {
    store.setFitZoom(studio, fit);
  }, [store, studio, fit]);
  const scale = cssScale(zoom, dpr);
  const side = comparison !== null && view.mode === "side";
  const byWheel = useRef(false);
  const [dragging, setDragging] = useState(false);
  const drag = useRef<{ x: number; y: number; pan: { x: number; y: number } } | null>(null);

  // Any change of what is shown or how centres the image, except a zoom by the wheel. The centred pan
  // is drawn at once, in the same frame as the change; the store learns it before the frame is painted.
  // The pan is left out on purpose: dragging must not re-centre.
  const layoutKey = JSON.stringify([view.zoom, port.width, port.height, image.width, image.height, comparison !== null, view.mode, fileKey]);
  const centredFor = useRef<string | null>(null);
  const recentre = centredFor.current !== layoutKey && !byWheel.current;
  const pan = recentre ? centredPan(port, image, scale) : view.pan;
  useLayoutEffect(() => {
    if (centredFor.current === layoutKey) return;
    centredFor.current = layoutKey;
    if (byWheel.current) {
      byWheel.current = false;
      return;
    }
    store.setViewer(studio, { pan });
  });

  // The wheel zooms about the pointer; the page does not scroll.
  const latest = useRef({ zoom, pan, dpr });
  latest.current = { zoom, pan, dpr };
  useEffect(() => {
    const el = rootRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const over = (e.target as Element).closest(".ty-viewer__port");
      if (!over) return;
      e.preventDefault();
      const r = over.getBoundingClientRect();
      const { zoom: z, pan, dpr: ratio } = latest.current;
      const next = wheelZoom(z, pan, { x: e.clientX - r.left, y: e.clientY - r.top }, wheelDelta(e.deltaY, e.deltaMode), ratio);
      if (!next) return;
      byWheel.current = true;
      store.setViewer(studio, next);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [store, studio]);

  const onPointerDown = (e: ReactPointerEvent) => {
    if (e.button !== 0 || (e.target as Element).closest(".ty-viewer__grip")) return;
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, y: e.clientY, pan };
    setDragging(true);
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    store.setViewer(studio, { pan: { x: d.pan.x + e.clientX - d.x, y: d.pan.y + e.clientY - d.y } });
  };
  const endDrag = () => {
    drag.current = null;
    setDragging(false);
  };
  const portHandlers = {
    onPointerDown,
    onPointerMove,
    onPointerUp: endDrag,
    onPointerCancel: endDrag,
    onDoubleClick: () => store.setViewer(studio, { zoom: view.zoom === "fit" ? 100 : "fit" }),
  };

  const layer = (img: DisplayImage, size: Size) => (
    <div
      className="ty-viewer__layer"
      style={{ width: size.width, height: size.height, transform: `translate(${pan.x}px, ${pan.y}px) scale(${scale})` }}
    >
      {img.url && <img src={img.url} width={size.width} height={size.height} alt="" draggable={false} />}
    </div>
  );
  // One video element for the life of the view, over the ports: playback shows no comparison, so
  // while it plays the single port lies exactly beneath it.
  const videoLayer = video && (
    <div className={cx("ty-viewer__videoport", !video.playing && "is-hidden")} aria-hidden={!video.playing}>
      <video
        ref={video.ref}
        className="ty-viewer__video"
        src={video.url}
        width={image.width}
        height={image.height}
        style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${scale})` }}
        muted
        playsInline
        preload="metadata"
        crossOrigin="anonymous"
      />
    </div>
  );
  const stamps = (left: string | null, right: ReactNode) => (
    <>
      {left && <span className="ty-stamp ty-stamp--left ty-label">{left}</span>}
      {right && <span className="ty-stamp ty-stamp--right ty-label">{right}</span>}
    </>
  );
  const classes = cx("ty-viewer__port", dragging && "is-dragging", zoom > 100 && "is-pixelated", dimmed && "is-dimmed");

  let ports: ReactNode;
  if (!comparison) {
    ports = (
      <div ref={portRef} className={classes} {...portHandlers}>
        {source && layer(source, image)}
        {stamps(sourceStamp, null)}
      </div>
    );
  } else if (side) {
    ports = (
      <div className="ty-viewer__side">
        <div ref={portRef} className={classes} {...portHandlers}>
          {layer(comparison.before, image)}
          {stamps("Original", null)}
        </div>
        <div className={classes} {...portHandlers}>
          {layer(comparison.after, image)}
          {stamps(
            null,
            <>
              {enhancedStamp}
              {outdated && <span className="ty-tag ty-stamp__tag">OUTDATED</span>}
            </>,
          )}
        </div>
      </div>
    );
  } else {
    const d = view.divider;
    const moveDivider = (e: ReactPointerEvent) => {
      const r = portEl?.getBoundingClientRect();
      if (r && r.width > 0) store.setViewer(studio, { divider: clampDivider(((e.clientX - r.left) / r.width) * 100) });
    };
    ports = (
      <div ref={portRef} className={classes} {...portHandlers}>
        <div className="ty-viewer__clip" style={{ clipPath: `inset(0 ${100 - d}% 0 0)` }}>
          {layer(comparison.before, image)}
        </div>
        <div className="ty-viewer__clip" style={{ clipPath: `inset(0 0 0 ${d}%)` }}>
          {layer(comparison.after, image)}
        </div>
        <span className="ty-viewer__divider" style={{ left: `${d}%` }} aria-hidden="true" />
        <button
          type="button"
          className="ty-viewer__grip ty-key ty-sm"
          style={{ left: `${d}%` }}
          aria-label="Adjust comparison divider"
          onPointerDown={(e) => {
            e.stopPropagation();
            e.currentTarget.setPointerCapture?.(e.pointerId);
          }}
          onPointerMove={(e) => e.buttons === 1 && moveDivider(e)}
        >
          ◀▶
        </button>
        {stamps("Original", enhancedStamp)}
      </div>
    );
  }
  return (
    <div ref={rootRef} className="ty-viewer" data-mode={comparison ? view.mode : "single"} data-zoom={Math.round(zoom)}>
      {ports}
      {videoLayer}
      {children}
    </div>
  );
}

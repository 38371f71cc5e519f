// Zoom and pan of the before/after viewer. A zoom percentage counts device pixels: at 100 % one pixel of
// the displayed image covers one pixel of the screen.
import type { Size } from "../../kit/useElementSize";

export type { Size };

export type Zoom = "fit" | number;

export interface Point {
  x: number;
  y: number;
}

export const ZOOM_LEVELS = [10, 25, 50, 75, 100, 150, 200, 300, 400, 800] as const;
export const ZOOM_MIN = 10;
export const ZOOM_MAX = 800;

export const clampZoom = (zoom: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));

/** The zoom the keys step from: at Fit the zoom the viewer draws the fitted picture at. */
const stepBase = (zoom: Zoom, fit: number) => (zoom === "fit" ? fit : zoom);

/**
 * A key's step, unless it would move the other way: a picture fitted below the smallest level keeps
 * its fit on zoom out instead of growing to that level.
 */
function step(zoom: Zoom, fit: number, next: number, out: boolean): Zoom {
  const current = stepBase(zoom, fit);
  return (out ? next > current : next < current) ? zoom : next;
}

/** The toolbar's zoom in: the first level above the current zoom. */
export const zoomIn = (zoom: Zoom, fit: number): Zoom =>
  step(zoom, fit, ZOOM_LEVELS.find((level) => level > stepBase(zoom, fit) + 0.01) ?? ZOOM_MAX, false);

/** The toolbar's zoom out: the last level below the current zoom. */
export const zoomOut = (zoom: Zoom, fit: number): Zoom =>
  step(zoom, fit, [...ZOOM_LEVELS].reverse().find((level) => level < stepBase(zoom, fit) - 0.01) ?? ZOOM_MIN, true);

/** The keyboard's "+": 25 points more, at most 800. */
export const keyZoomIn = (zoom: Zoom, fit: number): Zoom => step(zoom, fit, Math.min(ZOOM_MAX, stepBase(zoom, fit) + 25), false);

/** The keyboard's "−": 25 points less, at least 10. */
export const keyZoomOut = (zoom: Zoom, fit: number): Zoom => step(zoom, fit, Math.max(ZOOM_MIN, stepBase(zoom, fit) - 25), true);

/**
 * The largest zoom at which the whole image fits the port. A very large result may need less than the
 * smallest key level to fit, so only the upper limit applies here: Fit always shows the whole picture.
 */
export function fitZoom(port: Size, image: Size, dpr: number): number {
  if (port.width <= 0 || port.height <= 0 || image.width <= 0 || image.height <= 0) return 100;
  return Math.min(ZOOM_MAX, Math.min(port.width / image.width, port.height / image.height) * dpr * 100);
}

export const effectiveZoom = (zoom: Zoom, port: Size, image: Size, dpr: number) =>
  zoom === "fit" ? fitZoom(port, image, dpr) : clampZoom(zoom);

/** CSS scale of the image at a zoom percentage. */
export const cssScale = (zoom: number, dpr: number) => zoom / 100 / (dpr > 0 ? dpr : 1);

/** The pan that centres the image in the port. */
export const centredPan = (port: Size, image: Size, scale: number): Point => ({
  x: (port.width - image.width * scale) / 2,
  y: (port.height - image.height * scale) / 2,
});

const DELTA_LINE = 1;
const DELTA_PAGE = 2;

/** A wheel's vertical movement in pixels, limited so one notch never jumps far. */
export function wheelDelta(deltaY: number, deltaMode: number): number {
  const px = deltaMode === DELTA_LINE ? deltaY * 16 : deltaMode === DELTA_PAGE ? deltaY * 400 : deltaY;
  return Math.min(60, Math.max(-60, px));
}

/**
 * Zooms by a wheel movement about the pointer (port coordinates) so that the image pixel under the
 * pointer stays under it; null when the zoom would not change.
 */
export function wheelZoom(zoom: number, pan: Point, pointer: Point, delta: number, dpr: number): { zoom: number; pan: Point } | null {
  const next = clampZoom(zoom * Math.exp(-delta / 500));
  if (Math.abs(next - zoom) < 0.001) return null;
  // Below the smallest level (a large picture at Fit) the limit must not turn zooming out into zooming in.
  if (delta > 0 && next > zoom) return null;
  const before = cssScale(zoom, dpr);
  const after = cssScale(next, dpr);
  const ix = (pointer.x - pan.x) / before;
  const iy = (pointer.y - pan.y) / before;
  return { zoom: next, pan: { x: pointer.x - ix * after, y: pointer.y - iy * after } };
}

/** The divider of the split comparison never comes closer than 8 % to either edge. */
export const clampDivider = (percent: number) => Math.min(92, Math.max(8, percent));

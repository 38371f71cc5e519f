import { describe, expect, it } from "vitest";
import { centredPan, clampDivider, cssScale, effectiveZoom, fitZoom, keyZoomIn, keyZoomOut, wheelDelta, wheelZoom, zoomIn, zoomOut, type Zoom } from "./zoom";

describe("viewer zoom", () => {
  it.each<[Zoom, number, Zoom, Zoom]>([
    // stored zoom, the viewer's fit → zoom in, zoom out
    ["fit", 100, 150, 75],
    [100, 9.625, 150, 75],
    [10, 100, 25, 10],
    [800, 100, 800, 400],
    [75, 100, 100, 50],
    [76, 100, 100, 75],
    [99.995, 100, 150, 75],
    [100.005, 100, 150, 75],
    [799.995, 100, 800, 400],
    [12, 100, 25, 10],
    // At Fit the keys step from the zoom the fitted picture is drawn at.
    ["fit", 192.5, 200, 150],
    ["fit", 9.625, 10, "fit"],
    ["fit", 1, 10, "fit"],
    ["fit", 10, 25, 10],
    ["fit", 800, 800, 400],
  ])("the toolbar steps from %s at fit %s: in %s, out %s", (from, fit, zin, zout) => {
    expect(zoomIn(from, fit)).toBe(zin);
    expect(zoomOut(from, fit)).toBe(zout);
  });

  it.each<[Zoom, number, Zoom, Zoom]>([
    // stored zoom, the viewer's fit → "+", "−"
    ["fit", 100, 125, 75],
    ["fit", 192.5, 217.5, 167.5],
    ["fit", 9.625, 34.625, "fit"],
    ["fit", 30, 55, 10],
    [790, 9.625, 800, 765],
    [20, 500, 45, 10],
    [10, 100, 35, 10],
  ])("the keyboard steps from %s at fit %s: + %s, − %s", (from, fit, zin, zout) => {
    expect(keyZoomIn(from, fit)).toBe(zin);
    expect(keyZoomOut(from, fit)).toBe(zout);
  });

  it("never leaves 10 … 800 % however often a key is pressed", () => {
    for (const [zin, zout] of [
      [zoomIn, zoomOut],
      [keyZoomIn, keyZoomOut],
    ]) {
      let z: Zoom = "fit";
      for (let i = 0; i < 40; i++) z = zin(z, 9.625);
      expect(z).toBe(800);
      for (let i = 0; i < 40; i++) z = zout(z, 9.625);
      expect(z).toBe(10);
    }
  });

  it.each([
    // port, image, device pixel ratio → fit zoom
    [{ width: 800, height: 500 }, { width: 1600, height: 500 }, 1, 50],
    [{ width: 800, height: 500 }, { width: 400, height: 250 }, 1, 200],
    [{ width: 800, height: 500 }, { width: 400, height: 250 }, 2, 400],
    [{ width: 800, height: 500 }, { width: 80000, height: 500 }, 1, 1],
    [{ width: 924, height: 659 }, { width: 9600, height: 6400 }, 1, 9.625],
    [{ width: 924, height: 659 }, { width: 16000, height: 12000 }, 2, 10.9833],
    [{ width: 800, height: 500 }, { width: 10, height: 10 }, 1, 800],
    [{ width: 800, height: 500 }, { width: 0, height: 10 }, 1, 100],
    [{ width: 0, height: 0 }, { width: 10, height: 10 }, 1, 100],
  ])("fits %o with %o at ratio %s as %s %%", (port, image, dpr, zoom) => {
    expect(fitZoom(port, image, dpr)).toBeCloseTo(zoom);
  });

  it("keeps a stored zoom within the limits and counts device pixels", () => {
    expect(effectiveZoom(5000, { width: 1, height: 1 }, { width: 1, height: 1 }, 1)).toBe(800);
    expect(cssScale(100, 2)).toBe(0.5);
    expect(cssScale(100, 0)).toBe(1);
    expect(centredPan({ width: 800, height: 500 }, { width: 400, height: 100 }, 1)).toEqual({ x: 200, y: 200 });
  });

  it.each([
    [3, 0, 3],
    [3, 1, 48],
    [-1, 2, -60],
    [500, 0, 60],
  ])("a wheel delta of %s in mode %s counts %s px", (d, mode, px) => {
    expect(wheelDelta(d, mode)).toBe(px);
  });

  it.each([
    // zoom, pan, pointer, delta, dpr
    [100, { x: 0, y: 0 }, { x: 300, y: 200 }, -60, 1],
    [100, { x: -120, y: 40 }, { x: 10, y: 490 }, 60, 1],
    [250, { x: 33, y: -80 }, { x: 640, y: 20 }, -25, 2],
  ])("wheel zoom from %s keeps the image pixel under the pointer", (zoom, pan, pointer, delta, dpr) => {
    const pixelUnder = (z: number, p: { x: number; y: number }) => ({
      x: (pointer.x - p.x) / cssScale(z, dpr),
      y: (pointer.y - p.y) / cssScale(z, dpr),
    });
    const next = wheelZoom(zoom, pan, pointer, delta, dpr)!;
    expect(next.zoom).not.toBe(zoom);
    const a = pixelUnder(zoom, pan);
    const b = pixelUnder(next.zoom, next.pan);
    expect(b.x).toBeCloseTo(a.x, 6);
    expect(b.y).toBeCloseTo(a.y, 6);
  });

  it("fits a 4x upscaled photo whole into a small port, on both sides", () => {
    const port = { width: 924, height: 659 };
    const image = { width: 9600, height: 6400 };
    const scale = cssScale(effectiveZoom("fit", port, image, 1), 1);
    expect(image.width * scale).toBeLessThanOrEqual(port.width + 1e-6);
    expect(image.height * scale).toBeLessThanOrEqual(port.height + 1e-6);
    const pan = centredPan(port, image, scale);
    expect(pan.x).toBeGreaterThanOrEqual(0);
    expect(pan.y).toBeGreaterThanOrEqual(0);
  });

  it("zooms a picture fitted below 10 % in to 10 % by the wheel but never out past its fit", () => {
    expect(wheelZoom(4, { x: 0, y: 0 }, { x: 5, y: 5 }, -60, 1)!.zoom).toBe(10);
    expect(wheelZoom(4, { x: 0, y: 0 }, { x: 5, y: 5 }, 60, 1)).toBeNull();
  });

  it("stops the wheel at the limits and ignores changes below 0.001", () => {
    expect(wheelZoom(800, { x: 0, y: 0 }, { x: 5, y: 5 }, -60, 1)).toBeNull();
    expect(wheelZoom(10, { x: 0, y: 0 }, { x: 5, y: 5 }, 60, 1)).toBeNull();
    expect(wheelZoom(100, { x: 0, y: 0 }, { x: 5, y: 5 }, 0.000001, 1)).toBeNull();
    expect(wheelZoom(790, { x: 0, y: 0 }, { x: 5, y: 5 }, -60, 1)!.zoom).toBe(800);
  });

  it.each([
    [0, 8],
    [50, 50],
    [95, 92],
  ])("keeps the divider at %s %% within 8 … 92 (%s)", (v, out) => {
    expect(clampDivider(v)).toBe(out);
  });
});

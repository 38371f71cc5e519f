import { useCallback, useLayoutEffect, useState } from "react";

export interface Size {
  width: number;
  height: number;
}

/**
 * The size of whichever element the returned ref is attached to now, followed as it changes. The
 * element itself is state, so when React attaches the ref to another element (a layout that swaps its
 * inner parts) the new one is measured and observed. `keepEmpty` false keeps the last size while the
 * element measures zero (hidden).
 */
export function useElementSize<T extends HTMLElement>(initial: Size, keepEmpty = true) {
  const [element, setElement] = useState<T | null>(null);
  const [size, setSize] = useState<Size>(initial);
  const ref = useCallback((el: T | null) => setElement(el), []);
  useLayoutEffect(() => {
    if (!element) return;
    const measure = () => {
      const r = element.getBoundingClientRect();
      if (!keepEmpty && (r.width <= 0 || r.height <= 0)) return;
      setSize((s) => (s.width === r.width && s.height === r.height ? s : { width: r.width, height: r.height }));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [element, keepEmpty]);
  return { ref, element, size };
}

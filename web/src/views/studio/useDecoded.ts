// Pictures are swapped in only once the web view has decoded them, so the viewer never shows a blank
// or half-drawn side while a large result loads.
import { useEffect, useState } from "react";

/** Pictures decoded lately; the web view keeps them in its own cache, so showing them again is instant. */
const decoded = new Set<string>();
const REMEMBERED = 16;

function remember(url: string): void {
  decoded.delete(url);
  decoded.add(url);
  if (decoded.size > REMEMBERED) decoded.delete(decoded.values().next().value!);
}

/** Loads and decodes one picture; a picture that cannot be decoded counts as done (it shows as broken). */
function decode(url: string): Promise<void> {
  if (typeof Image === "undefined") return Promise.resolve();
  const img = new Image();
  img.src = url;
  // Without decode() (test environments) there is nothing to wait for.
  if (typeof img.decode !== "function") return Promise.resolve();
  return img.decode().then(
    () => remember(url),
    () => undefined,
  );
}

/** True once every given picture is decoded (empty addresses are skipped). */
export function useDecoded(urls: readonly (string | null | undefined)[]): boolean {
  const wanted = urls.filter((u): u is string => Boolean(u));
  const key = wanted.join("\n");
  const [done, setDone] = useState<string | null>(null);
  const ready = done === key || wanted.every((u) => decoded.has(u));
  useEffect(() => {
    if (ready) return;
    let live = true;
    void Promise.all(wanted.map((u) => (decoded.has(u) ? undefined : decode(u)))).then(() => {
      if (live) setDone(key);
    });
    return () => {
      live = false;
    };
    // `wanted` is `key` split up.
  }, [key, ready]);
  return ready;
}

// Local file paths in back-end records become addresses the web view may load.

const PATH_KEYS = new Set([
  "playbackUrl",
  "sourcePlaybackUrl",
  "processedPlaybackUrl",
  "vocalsPlaybackUrl",
  "musicPlaybackUrl",
]);
const LOADABLE_SCHEMES = new Set(["asset", "http", "https", "data", "blob"]);

function isLoadable(text: string): boolean {
  const m = /^([A-Za-z]+):/.exec(text);
  return m !== null && LOADABLE_SCHEMES.has(m[1].toLowerCase());
}

function holdsPath(obj: Record<string, unknown>, key: string): boolean {
  if (typeof obj[key] !== "string") return false;
  return PATH_KEYS.has(key) || (key === "url" && "width" in obj && "height" in obj);
}

/** Rewrites every path member of an answer or event payload with `toUrl`, leaving addresses alone. */
export function normalizePaths<T>(value: T, toUrl: (path: string) => string): T {
  if (Array.isArray(value)) return value.map((v) => normalizePaths(v, toUrl)) as T;
  if (typeof value !== "object" || value === null) return value;
  const obj = value as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(obj)) {
    const member = obj[key];
    if (holdsPath(obj, key)) {
      const text = member as string;
      out[key] = isLoadable(text) ? text : toUrl(text);
    } else {
      out[key] = normalizePaths(member, toUrl);
    }
  }
  return out as T;
}

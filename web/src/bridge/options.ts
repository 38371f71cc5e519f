// Feature choices compared by what they mean, not by how their record happens to be written.
import type { FeatureOptions } from "./contract";

/**
 * The options with only the keys their feature reads, in one fixed order: the back end may write a
 * record's keys in another order, and a record may lack a key that has a default (a separation
 * without "export" exports the music) or carry one its feature ignores (echo removal has no strength).
 */
export function canonicalOptions(o: FeatureOptions): Record<string, unknown> {
  switch (o.feature) {
    case "upscale":
      return { feature: o.feature, scale: o.scale };
    case "denoise":
    case "sharpen":
    case "deblur":
      return { feature: o.feature, strength: o.strength };
    case "trim":
      return { feature: o.feature, minPause: o.minPause, silence: o.silence };
    case "dereverb":
      return { feature: o.feature };
    case "vocals":
      return { feature: o.feature, export: o.export ?? "music" };
    default: {
      // A feature this interface does not know: every key counts, whatever their order.
      const record = o as Record<string, unknown>;
      return Object.fromEntries(Object.keys(record).sort().map((k) => [k, record[k]]));
    }
  }
}

/** The same feature with the same settings. */
export const sameOptions = (a: FeatureOptions, b: FeatureOptions) => JSON.stringify(canonicalOptions(a)) === JSON.stringify(canonicalOptions(b));

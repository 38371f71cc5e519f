// What the export dialog offers and sends.
import type { ExportDefaults, ExportFormat, ExportRequest, FileInfo, Studio } from "../bridge/contract";
import { formatName } from "../format/labels";

export const IMAGE_FORMATS: ExportFormat[] = ["jpeg", "png", "webp"];
export const AUDIO_FORMATS: ExportFormat[] = ["wav", "flac", "mp3", "m4a"];
export const AUDIO_BITRATES = [128, 192, 256, 320] as const;

/** WebP stores at most this many pixels per side. */
export const WEBP_MAX_SIDE = 16383;
export const webpAllowed = (width: number, height: number) => width <= WEBP_MAX_SIDE && height <= WEBP_MAX_SIDE;

/** Formats whose encoder takes a quality (images) or a bit rate (audio). */
const QUALITY_FORMATS = new Set<ExportFormat>(["jpeg", "webp", "mp3", "m4a"]);
export const takesQuality = (format: ExportFormat) => QUALITY_FORMATS.has(format);

export const METADATA_NOTE = "Metadata (EXIF, GPS, camera info) is not copied to the exported file.";
export const TAGS_NOTE = "Tags (title, artist, cover art) are not copied to the exported file.";
export const VIDEO_NOTE = "MP4 · H.264 · audio from source, re-encoded but not enhanced. The whole video is processed on this computer.";
export const TRANSPARENCY_NOTE = "JPEG doesn't support transparency. Transparent areas will be filled with white.";
export const WEBP_LIMIT_NOTE = "WebP supports up to 16383 px per side.";
export const reuseNote = (format: ExportFormat) =>
  `Uses your current preview. Nothing is processed again — the image is only saved as ${formatName(format)}.`;

/** JPEG has no alpha: a transparent image exported as JPEG is filled with white. */
export const transparencyApplies = (studio: Studio, file: FileInfo | null, format: ExportFormat) =>
  studio === "image" && file?.module === "image" && file.hasAlpha && format === "jpeg";

export interface DialogFields {
  format: ExportFormat;
  quality: number;
  name: string;
  folder: string;
}

/**
 * The request the confirm key sends. The white fill is asked for exactly when the dialog tells the user
 * that transparent areas become white, so the file matches what the key promised; any other export
 * keeps its transparency.
 */
export function exportRequest(studio: Studio, defaults: ExportDefaults, fields: DialogFields, file: FileInfo | null): ExportRequest {
  const format = studio === "video" ? defaults.format : fields.format;
  return {
    module: studio,
    format,
    quality: takesQuality(format) ? fields.quality : null,
    name: fields.name,
    folder: fields.folder,
    whiteBackground: transparencyApplies(studio, file, format),
  };
}

export interface Notice {
  tag: "REUSE" | "INFO";
  text: string;
}

/** The notices of the dialog: its own notes first, then the back end's that say something else. */
export function exportNotices(studio: Studio, defaults: ExportDefaults, reuse: boolean, format: ExportFormat): Notice[] {
  const list: Notice[] = [];
  if (studio === "image" && reuse) list.push({ tag: "REUSE", text: reuseNote(format) });
  const own = studio === "image" ? METADATA_NOTE : studio === "audio" ? TAGS_NOTE : VIDEO_NOTE;
  list.push({ tag: "INFO", text: own });
  for (const text of defaults.notices) {
    if (text === METADATA_NOTE || text === TAGS_NOTE || list.some((n) => n.text === text)) continue;
    list.push({ tag: "INFO", text });
  }
  return list;
}

/** Room for the container's headers in every size estimate. */
const ESTIMATE_HEADERS = 4096;

/**
 * The expected size of an audio export in the format and bit rate the dialog shows, by the back end's
 * own rule: WAV and FLAC (counted as if uncompressed) from the source's sample size, rate and working
 * channels (a recording of more than two channels is exported as stereo); MP3 and M4A from the bit
 * rate. The length is the export's own (a trim is shorter than its source). Null when the back end
 * gave no estimate or no recording is open.
 */
export function audioExportEstimate(defaults: ExportDefaults, file: FileInfo | null, format: ExportFormat, kbps: number): number | null {
  if (defaults.estimatedSizeBytes === null || file?.module !== "audio") return null;
  const seconds = defaults.outputWidth / 1000;
  let bytes: number;
  if (format === "mp3" || format === "m4a") {
    bytes = (seconds * kbps * 1000) / 8;
  } else {
    const sampleBytes = file.bitDepth > 31 ? 4 : file.bitDepth > 23 ? 3 : 2;
    bytes = sampleBytes * seconds * file.sampleRate * Math.min(file.channels, 2);
  }
  return Math.trunc(bytes) + ESTIMATE_HEADERS;
}

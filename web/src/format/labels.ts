// Labels and number formats shared by every screen.
import type {
  ExportFormat,
  Feature,
  FeatureOptions,
  FileInfo,
  JobProgress,
  Strength,
  Studio,
  Workspace,
} from "../bridge/contract";

const STUDIO_TITLES: Record<Studio, string> = { image: "Image Studio", video: "Video Studio", audio: "Audio Studio" };
export const studioTitle = (studio: Studio) => STUDIO_TITLES[studio];
export const studioNoun = (studio: Studio) => studio;
/** "Image", "Video" or "Audio". */
export const studioWord = (studio: Studio) => studio[0].toUpperCase() + studio.slice(1);

const FEATURE_NAMES: Record<Feature, string> = {
  upscale: "Upscale",
  denoise: "Denoise",
  sharpen: "Sharpen",
  deblur: "Deblur",
  trim: "Trim",
  dereverb: "Echo removal",
  vocals: "Vocal separation",
};
export const featureName = (feature: Feature) => FEATURE_NAMES[feature] ?? feature;

export const STRENGTHS: readonly Strength[] = ["light", "medium", "full"];
const STRENGTH_NAMES: Record<Strength, string> = { light: "Light", medium: "Medium", full: "Full" };
export const strengthName = (strength: Strength) => STRENGTH_NAMES[strength];

const STUDIO_FORMATS: Record<Studio, string> = {
  image: "JPEG · PNG · WebP (static) · up to 16384 px and 100 MP",
  video: "MP4 · MOV · H.264 / HEVC · up to 4K, 60 fps, 30 min · HDR converted to SDR",
  audio: "WAV · FLAC · MP3 · M4A · up to 2 hours · mono or stereo",
};
export const studioFormats = (studio: Studio) => STUDIO_FORMATS[studio];

const vocalsLabel = (o: { export?: string }) =>
  "Vocal separation · " + (o.export === "vocals" ? "Vocals only" : "Music without vocals");

type StrengthFeature = Extract<FeatureOptions, { strength: Strength }>["feature"];

/** Shared wording of the option labels; only features with a strength word them differently. */
function labelOf(o: FeatureOptions, withStrength: (feature: StrengthFeature, strength: Strength) => string): string {
  switch (o.feature) {
    case "upscale":
      return `Upscale ${o.scale}×`;
    case "trim":
      return "Trim";
    case "dereverb":
      return "Echo removal";
    case "vocals":
      return vocalsLabel(o);
    default:
      return withStrength(o.feature, o.strength);
  }
}

export function optionsLabel(o: FeatureOptions): string {
  return labelOf(o, (feature, strength) =>
    strength === "full" ? featureName(feature) : `${featureName(feature)} · ${strengthName(strength)}`,
  );
}

export function optionsShortLabel(o: FeatureOptions): string {
  return labelOf(o, (feature, strength) => `${featureName(feature)} ${strengthName(strength)}`);
}

export const enhancedLabel = (o: FeatureOptions) => `Enhanced · ${optionsShortLabel(o)}`;

export function optionsTag(o: FeatureOptions): string {
  switch (o.feature) {
    case "upscale":
      return `UPSCALE ${o.scale}×`;
    case "trim":
      return "TRIM";
    case "dereverb":
      return "ECHO REMOVAL";
    case "vocals":
      return "VOCAL SEPARATION";
    default:
      return `${featureName(o.feature).toUpperCase()} ${o.strength.toUpperCase()}`;
  }
}

export function settingValue(o: FeatureOptions): string {
  switch (o.feature) {
    case "upscale":
      return `${o.scale}×`;
    case "trim":
      return "Trim";
    case "dereverb":
      return "Echo removal";
    case "vocals":
      return o.export === "vocals" ? "Vocals only" : "Music without vocals";
    default:
      return strengthName(o.strength);
  }
}

const FORMAT_NAMES: Record<ExportFormat, string> = {
  jpeg: "JPEG",
  png: "PNG",
  webp: "WebP",
  mp4: "MP4",
  wav: "WAV",
  flac: "FLAC",
  mp3: "MP3",
  m4a: "M4A",
};
export const formatName = (format: ExportFormat) => FORMAT_NAMES[format] ?? format.toUpperCase();
export const formatTag = (format: string) => (format === "jpeg" ? "JPG" : format.toUpperCase());

export function formatBytes(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1e6) return `${Math.round(bytes / 1e3)} KB`;
  if (bytes < 1e9) {
    const mb = bytes / 1e6;
    return `${mb < 10 ? mb.toFixed(1) : Math.round(mb)} MB`;
  }
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

export const formatBytePair = (done: number, total: number) => `${formatBytes(done)} / ${formatBytes(total)}`;

export const formatCount = (n: number) => n.toLocaleString("en-US");

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

/** hh:mm:ss.mmm; milliseconds are rounded first, so 59.9996 s reads 00:01:00.000. */
export function formatTimecode(seconds: number): string {
  const ms = Math.round((Number.isFinite(seconds) && seconds > 0 ? seconds : 0) * 1000);
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor((ms % 3_600_000) / 60_000);
  const s = Math.floor((ms % 60_000) / 1000);
  return `${pad(h)}:${pad(m)}:${pad(s)}.${pad(ms % 1000, 3)}`;
}

/** mm:ss.ss */
export function formatMinutes(seconds: number): string {
  const cs = Math.round((Number.isFinite(seconds) && seconds > 0 ? seconds : 0) * 100);
  const m = Math.floor(cs / 6000);
  return `${pad(m)}:${((cs % 6000) / 100).toFixed(2).padStart(5, "0")}`;
}

export const formatDate = (ts: string | number | Date) =>
  new Date(ts).toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric" });

const DAY_MS = 86_400_000;

export function formatWhen(ts: string | number | Date, now: number = Date.now()): string {
  const when = new Date(ts);
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  if (when.getTime() >= midnight.getTime()) {
    return "Today " + when.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
  }
  if (when.getTime() >= midnight.getTime() - DAY_MS) return "Yesterday";
  const sameYear = when.getFullYear() === new Date(now).getFullYear();
  return when.toLocaleDateString("en-GB", sameYear ? { day: "numeric", month: "short" } : { day: "numeric", month: "short", year: "numeric" });
}

export function formatRemaining(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 60) return `~${Math.max(1, Math.round(seconds))} s left`;
  return `~${Math.round(seconds / 60)} min left`;
}

export function pathTail(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p.length > 0);
  if (parts.length === 0) return path;
  if (parts.length === 1) return parts[0];
  return parts.slice(-2).join(" › ");
}

/** The last component of a path, split at "/" and "\". */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

const MODEL_FEATURES: Record<string, string> = {
  "image.upscale": "Image Upscale",
  "video.upscale": "Video Upscale",
  "image.denoise": "Image Denoise",
  "video.denoise": "Video Denoise",
  "image.sharpen": "Image Sharpen",
  "image.deblur": "Image Motion Deblur",
  "audio.denoise": "Audio Denoise",
  "audio.dereverb": "Audio Echo removal",
  "audio.vocals": "Audio Vocal separation",
};

export function modelFeatures(ids: string[]): string {
  const bothDenoise = ids.includes("image.denoise") && ids.includes("video.denoise");
  const rest = bothDenoise ? ids.filter((id) => id !== "image.denoise" && id !== "video.denoise") : ids;
  const names = rest.map((id) => MODEL_FEATURES[id] ?? id);
  return (bothDenoise ? ["Image and Video Denoise", ...names] : names).join(", ");
}

export interface InfoLine {
  text: string;
  notice?: boolean;
}

export function fileInfoLines(file: FileInfo): InfoLine[] {
  switch (file.module) {
    case "image":
      return [
        { text: `${formatName(file.format)} · ${file.width} × ${file.height} · ${file.megapixels.toFixed(2)} MP` },
        { text: `Transparency: ${file.hasAlpha ? "yes" : "no"} · ${formatBytes(file.sizeBytes)}` },
      ];
    case "audio": {
      const lines: InfoLine[] = [
        {
          text: `${file.format.toUpperCase()} · ${file.sampleRate} Hz · ${file.bitDepth}-bit · ${
            file.channels === 1 ? "mono" : "stereo"
          } · ${formatTimecode(file.durationSeconds)}`,
        },
        { text: formatBytes(file.sizeBytes) },
      ];
      if (file.downmixNotice) lines.push({ text: file.downmixNotice, notice: true });
      return lines;
    }
    case "video": {
      const lines: InfoLine[] = [
        { text: `${file.width} × ${file.height} · ${file.fps.toFixed(2)} fps` },
        { text: `${formatTimecode(file.durationSeconds)} · ${file.videoCodec.toUpperCase()}` },
        { text: `Audio: ${file.audio}` },
      ];
      if (file.trackNotice) lines.push({ text: file.trackNotice, notice: true });
      if (file.processingNotice) lines.push({ text: file.processingNotice, notice: true });
      return lines;
    }
  }
}

export function workspaceStatus(ws: Workspace, runningExport: JobProgress | null): string {
  if (runningExport) return `Exporting… ${Math.round(runningExport.percent)}%`;
  if (ws.previewOutdated) return "Outdated preview";
  if (ws.preview) return `${featureName(ws.preview.options.feature)} preview ready`;
  return "Ready";
}

export function jobLabel(job: JobProgress): string {
  const p = `${Math.round(job.percent)}%`;
  const f = job.feature ? featureName(job.feature).toUpperCase() : "JOB";
  switch (job.type) {
    case "download":
      return job.phase === "loadingModel" ? `LOADING MODEL · ${p}` : `DOWNLOAD · ${p}`;
    case "export":
      return `${f} EXPORT · ${p}`;
    case "preview":
      return job.phase === "loadingModel" ? `LOADING MODEL · ${p}` : `${f} PREVIEW · ${p}`;
    default:
      return `${f} · ${p}`;
  }
}

/** True on macOS (the modifier is Command there). */
export function isMacPlatform(): boolean {
  if (typeof navigator === "undefined") return false;
  return /Mac|iPhone|iPad/i.test(`${navigator.platform ?? ""} ${navigator.userAgent ?? ""}`);
}

/** "⌘O" on macOS, "Ctrl+O" elsewhere. */
export const keyHint = (key: string) => (isMacPlatform() ? `⌘${key}` : `Ctrl+${key}`);

/** The forced-update screen's platform, which tests can override. */
export function forcedUpdateIsMac(): boolean {
  const forced = typeof window !== "undefined" ? window.__corvelTestPlatform : undefined;
  if (forced === "macos") return true;
  if (forced === "windows") return false;
  return isMacPlatform();
}

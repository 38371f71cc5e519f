// The simulated back end of the browser preview mode. It only imitates the program closely enough
// that every screen can be shown and worked in a plain browser; nothing in the program depends on it.
import type { CommandHandlers, CommandName, Transport } from "../bridge/bridge";
import type {
  AudioFileInfo,
  DownloadStartResult,
  ErrorRecord,
  ExportCompare,
  ExportDefaults,
  ExportFormat,
  ExportRequest,
  FeatureAvailability,
  FeatureOptions,
  FileInfo,
  HistoryEntry,
  ImageFileInfo,
  ImportConfirmation,
  ImportResult,
  JobPhase,
  JobProgress,
  JobStartResult,
  JobType,
  ModelId,
  ModelInfo,
  Preview,
  ProgressUnit,
  Settings,
  SettingsPatch,
  Studio,
  TrimPause,
  UpdateInfo,
  UpdateRequired,
  VideoFileInfo,
  Workspace,
} from "../bridge/contract";
import { STUDIOS } from "../bridge/contract";
import type { ErrorCode } from "../bridge/errors";
import { makeError, RECORDING_NOT_OPEN_DETAIL, VIDEO_NOT_OPEN_DETAIL } from "../bridge/errors";
import { fileNameOf, formatBytes, formatTimecode, studioTitle } from "../format/labels";
import { newId } from "../util/ids";
import { optionsForFeature } from "../views/studio/panel";
import { decodeWav, drawFrame, drawPicture, drawWaveform, PLAYBACK_CLIP, peaksFor, SAMPLE_WAV, splitStems, wavBlobUrl } from "./media";

export const PREVIEW_VERSION = "1.0.0";
const BUSY = "Another job is running.";
const HISTORY_LIMIT = 500;
const STEPS = 40;

const MANIFEST: { id: ModelId; name: string; features: string[]; sizeBytes: number }[] = [
  { id: "upscale-photo-2x", name: "Photo Upscale 2×", features: ["image.upscale"], sizeBytes: 838263 },
  { id: "upscale-photo-4x", name: "Photo Upscale 4×", features: ["image.upscale"], sizeBytes: 869441 },
  { id: "upscale-video", name: "Video Upscale", features: ["video.upscale"], sizeBytes: 4868457 },
  { id: "denoise", name: "Denoise", features: ["image.denoise", "image.sharpen", "video.denoise"], sizeBytes: 1712318 },
  { id: "deblur", name: "Motion Deblur", features: ["image.deblur"], sizeBytes: 34846428 },
  { id: "denoise-audio", name: "Denoise (audio)", features: ["audio.denoise"], sizeBytes: 8601600 },
  { id: "dereverb-audio", name: "Echo removal (audio)", features: ["audio.dereverb"], sizeBytes: 502958080 },
  { id: "vocals-audio", name: "Vocal separation (audio)", features: ["audio.vocals"], sizeBytes: 87697884 },
];

const EXTENSIONS: Record<string, Studio> = {
  jpg: "image",
  jpeg: "image",
  png: "image",
  webp: "image",
  mp4: "video",
  mov: "video",
  wav: "audio",
  flac: "audio",
  mp3: "audio",
  m4a: "audio",
};

const WRONG_STUDIO: Record<Studio, string> = {
  image: "This is an image. Open it in Image Studio.",
  video: "This is a video. Open it in Video Studio.",
  audio: "This is an audio file. Open it in Audio Studio.",
};

const UNSUPPORTED: Record<Studio, string | undefined> = {
  image: undefined,
  video: "This file type isn't supported. Use MP4 or MOV.",
  audio: "This file type isn't supported. Use WAV, MP3, M4A or FLAC.",
};

const FRESH_OPTIONS: Record<Studio, FeatureOptions> = {
  image: { feature: "upscale", scale: 2 },
  video: { feature: "upscale", scale: 2 },
  audio: { feature: "denoise", strength: "full" },
};
const DENOISE: FeatureOptions = { feature: "denoise", strength: "full" };

const DEFAULT_PICKS: Record<Studio, string> = {
  image: "/mock/Pictures/harbour-at-dusk.jpg",
  video: "/mock/Movies/city-walk.mp4",
  audio: "/mock/Music/interview.wav",
};

const FOLDER_ROOTS: Record<Studio, string> = { image: "/mock/Pictures", video: "/mock/Movies", audio: "/mock/Music" };

const extensionOf = (path: string) => {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
};
const stemOf = (path: string) => {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
};
const seedOf = (text: string) => [...text].reduce((h, c) => (h * 31 + c.charCodeAt(0)) >>> 0, 7);
const copy = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
const sameOptions = (a: FeatureOptions, b: FeatureOptions) => JSON.stringify(a) === JSON.stringify(b);
/** A result still serves these options: two separations match whatever stem they export. */
const processingMatches = (a: FeatureOptions, b: FeatureOptions) =>
  (a.feature === "vocals" && b.feature === "vocals") || (a.feature === "dereverb" && b.feature === "dereverb") || sameOptions(a, b);
const AUDIO_FORMATS = new Set(["wav", "flac", "mp3", "m4a"]);

/** The default export stem of a file and its options. */
export function defaultExportName(stem: string, o: FeatureOptions, studio: Studio): string {
  const strength = (s: string) => (s === "full" ? "" : `-${s}`);
  switch (o.feature) {
    case "upscale":
      return studio === "audio" ? `${stem}_export` : `${stem}_upscale-${o.scale}x`;
    case "trim":
      return `${stem}_trim`;
    case "dereverb":
      return `${stem}_echo-removed`;
    case "vocals":
      return `${stem}_${o.export === "vocals" ? "vocals" : "no-vocals"}`;
    case "denoise":
      return `${stem}_denoise${strength(o.strength)}`;
    default:
      return studio === "audio" ? `${stem}_export` : `${stem}_${o.feature}${strength(o.strength)}`;
  }
}

function modelFor(studio: Studio, o: FeatureOptions): ModelId | null {
  if (studio === "audio") {
    if (o.feature === "trim") return null;
    return o.feature === "dereverb" ? "dereverb-audio" : o.feature === "vocals" ? "vocals-audio" : "denoise-audio";
  }
  if (o.feature === "upscale") return studio === "video" ? "upscale-video" : o.scale === 4 ? "upscale-photo-4x" : "upscale-photo-2x";
  return o.feature === "deblur" ? "deblur" : "denoise";
}

/** What one studio holds between commands; the workspace record is read from it. */
interface StudioState extends Omit<Workspace, "module"> {
  /** The pauses the last Trim preview found, with their kept flags. */
  previewPauses: TrimPause[];
}

/** One command as the page sent it. */
export interface ReceivedCommand {
  command: string;
  request: unknown;
}

interface RunningJob {
  progress: JobProgress;
  timer: ReturnType<typeof setTimeout> | null;
  cancel: boolean;
  held: boolean;
  error: ErrorRecord | null;
  /** What the job makes when it completes. */
  finish: () => { preview: Preview | null; export: HistoryEntry | null };
  downloads: ModelId[];
}

interface PendingImport {
  module: Studio;
  kind: ImportConfirmation["kind"];
  path: string;
  historyId: string | null;
}

interface Audio {
  samples: Float32Array;
  sampleRate: number;
  stems: { vocals: Float32Array; music: Float32Array } | null;
  /** Playable copies of the stems, made once when a result first needs them. */
  urls: { vocals: string; music: string } | null;
}

type Handler = (payload: unknown) => void;

export class BrowserPreviewBackend implements Transport {
  private handlers = new Map<string, Set<Handler>>();
  private studios!: Record<Studio, StudioState>;
  private settings!: Settings;
  private downloaded!: Set<ModelId>;
  private history!: HistoryEntry[];
  private pending!: Map<string, PendingImport>;
  private job: RunningJob | null = null;
  private required: UpdateRequired | null = null;
  private offered: string | null = null;
  private stepMs = 60;
  private nextError: ErrorRecord | null = null;
  private folderFallback = false;
  private folderUnavailable = false;
  private playbackBlocked = false;
  private nextDimensions: { width: number; height: number } | null = null;
  private nextPickedFile: string | null | undefined = undefined;
  private nextPickedFolder: string | null | undefined = undefined;
  private audio: Promise<Audio> | null = null;
  private audioData: Audio | null = null;
  private log: ReceivedCommand[] = [];
  quitAppCalls = 0;

  constructor() {
    this.resetState();
  }

  private resetState(): void {
    if (this.job?.timer) clearTimeout(this.job.timer);
    this.job = null;
    this.studios = {
      image: this.freshStudio("image"),
      video: this.freshStudio("video"),
      audio: this.freshStudio("audio"),
    };
    this.settings = {
      exportFolders: { image: null, video: null, audio: null },
      exportFolderPaths: {
        image: `${FOLDER_ROOTS.image}/Corvel Studio`,
        video: `${FOLDER_ROOTS.video}/Corvel Studio`,
        audio: `${FOLDER_ROOTS.audio}/Corvel Studio`,
      },
      lastStudio: "image",
      modelsCardDismissed: false,
    };
    this.downloaded = new Set();
    this.history = [];
    this.pending = new Map();
    this.required = null;
    this.offered = null;
    this.stepMs = 60;
    this.nextError = null;
    this.folderFallback = false;
    this.folderUnavailable = false;
    this.playbackBlocked = false;
    this.nextDimensions = null;
    this.nextPickedFile = undefined;
    this.nextPickedFolder = undefined;
    this.quitAppCalls = 0;
    this.log = [];
  }

  private freshStudio(studio: Studio): StudioState {
    return {
      file: null,
      options: copy(FRESH_OPTIONS[studio]),
      preview: null,
      frameIndex: 0,
      previewOutdated: false,
      unsavedPreview: false,
      trimPauses: [],
      previewPauses: [],
      exportCompare: null,
    };
  }

  // ---- transport ----

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    const request = args.request;
    this.log.push({ command, request: copy(request ?? null) });
    const answer = await this.run(command, request);
    return copy(answer);
  }

  async listen(event: string, handler: Handler): Promise<() => void> {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  /** Sample files and pictures are served by the page itself. */
  assetUrl(path: string): string {
    return path;
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(copy(payload));
  }

  /** What the simulation answers to each command, typed by the bridge's request and answer maps. */
  private readonly commands: CommandHandlers = {
    get_app_state: () => ({
      workspaces: { image: this.workspace("image"), video: this.workspace("video"), audio: this.workspace("audio") },
      settings: this.settings,
      models: this.models(),
      job: this.job?.progress ?? null,
      hardwareError: null,
      version: PREVIEW_VERSION,
    }),
    pick_file: (r) => {
      const picked = this.nextPickedFile === undefined ? DEFAULT_PICKS[r.module] : this.nextPickedFile;
      this.nextPickedFile = undefined;
      return picked;
    },
    pick_folder: () => {
      const picked = this.nextPickedFolder === undefined ? "/mock/Desktop/Exports" : this.nextPickedFolder;
      this.nextPickedFolder = undefined;
      return picked;
    },
    check_file: (r) => this.importFile(r.module, r.path),
    request_import: (r) => this.requestImport(r.module, r.origin, r.origin === "chosenFile" ? r.path : undefined),
    resolve_import: (r) => this.resolveImport(r.requestId, r.replace),
    get_file_info: (r) => {
      const file = STUDIOS.map((s) => this.studios[s].file).find((f) => f?.id === r.fileId);
      if (!file) throw makeError("E_INTERNAL", "unknown file");
      return file;
    },
    get_features: (r) => this.features(r.module),
    set_feature: (r) => this.setFeature(r.module, r.options),
    generate_preview: (r) => this.generatePreview(r.module, r.frameIndex),
    get_export_defaults: (r) => this.exportDefaults(r.module),
    export_file: (r) => this.exportFile(r),
    cancel_job: (r) => {
      const requested = this.job !== null && this.job.progress.jobId === r.jobId;
      if (requested) this.cancelRunning();
      return { requested };
    },
    extract_video_frame: (r) => this.extractFrame(r.fileId, r.frameIndex),
    get_audio_peaks: (r) => this.audioPeaks(r.fileId, r.lane, r.startSec, r.endSec, r.buckets),
    set_trim_pause: (r) => this.setTrimPause(r.pauseId, r.kept),
    list_models: () => this.models(),
    download_model: (r) => this.startDownload([r.modelId]),
    download_all_models: () => this.startDownload(MANIFEST.map((m) => m.id)),
    list_history: (r) => this.historyList(r.module),
    remove_history: (r) => {
      const entry = this.entry(r.id);
      this.history = this.history.filter((e) => e !== entry);
      this.emit("history-changed", { module: entry.module });
      return null;
    },
    clear_history: () => {
      this.history = [];
      for (const s of STUDIOS) this.emit("history-changed", { module: s });
      return null;
    },
    open_history: (r) => {
      if (this.entry(r.id).exportMissing) throw makeError("E_CORRUPT_FILE");
      return null;
    },
    retry_history: (r) => this.retryHistory(r.id),
    get_settings: () => this.settings,
    set_settings: (r) => this.setSettings(r),
    check_update: () => this.checkUpdate(),
    get_update_state: () => this.required,
    open_update_download: () => {
      if (!this.required) throw makeError("E_INTERNAL", "no forced update");
      return null;
    },
    quit_app: () => {
      this.quitAppCalls++;
      return null;
    },
    open_logs_folder: () => null,
    open_url: (r) => {
      if (!/^(https?|mailto):/i.test(String(r.url))) throw makeError("E_INTERNAL", "Unsupported URL scheme.");
      return null;
    },
    request_quit: (r) => this.quit(Boolean(r.confirmed)),
  };

  private run(command: string, request: unknown): unknown {
    if (!Object.hasOwn(this.commands, command)) throw `Command ${command} not found`;
    const handler = this.commands[command as CommandName] as (r: unknown) => unknown;
    return handler(request);
  }

  // ---- records ----

  private workspace(studio: Studio): Workspace {
    const s = this.studios[studio];
    const preview =
      s.preview && (studio !== "video" || s.preview.frameIndex === s.frameIndex) ? s.preview : null;
    return {
      module: studio,
      file: studio === "audio" ? this.audioFile(s) : s.file,
      options: s.options,
      preview,
      frameIndex: s.frameIndex,
      previewOutdated: s.previewOutdated,
      unsavedPreview: s.unsavedPreview,
      exportCompare: s.exportCompare,
      trimPauses: studio === "audio" ? s.trimPauses : [],
    };
  }

  /** The open recording with the playable copies of the current result. */
  private audioFile(s: StudioState): FileInfo | null {
    const file = s.file;
    if (!file || file.module !== "audio" || !s.preview) return file;
    const o = s.preview.options;
    if (o.feature === "trim") return file;
    const urls = this.stemUrls();
    if (!urls) return file;
    return o.feature === "vocals"
      ? { ...file, vocalsPlaybackUrl: urls.vocals, musicPlaybackUrl: urls.music }
      : { ...file, processedPlaybackUrl: urls.vocals };
  }

  private stemUrls(): Audio["urls"] {
    const audio = this.audioData;
    if (!audio) return null;
    if (!audio.stems) audio.stems = splitStems(audio.samples);
    if (!audio.urls) audio.urls = { vocals: wavBlobUrl(audio.stems.vocals, audio.sampleRate), music: wavBlobUrl(audio.stems.music, audio.sampleRate) };
    return audio.urls;
  }

  private models(): ModelInfo[] {
    return MANIFEST.map((m) => {
      const downloading = this.job?.downloads.includes(m.id) && !this.downloaded.has(m.id);
      return {
        id: m.id,
        name: m.name,
        features: m.features,
        sizeBytes: m.sizeBytes,
        status: this.downloaded.has(m.id) ? "downloaded" : downloading ? "downloading" : "notDownloaded",
        bytesDownloaded: this.downloaded.has(m.id) ? m.sizeBytes : 0,
      };
    });
  }

  private features(studio: Studio): FeatureAvailability[] {
    const file = this.studios[studio].file;
    const w = file?.width ?? 0;
    const h = file?.height ?? 0;
    const row = (options: FeatureOptions, enabled: boolean, reason: string | null, outW: number, outH: number, estimate: number | null) => {
      const modelId = modelFor(studio, options) ?? "denoise-audio";
      return {
        options,
        enabled,
        disabledReason: enabled ? null : reason,
        modelId,
        modelDownloaded: options.feature === "trim" || this.downloaded.has(modelId),
        outputWidth: outW,
        outputHeight: outH,
        estimateSeconds: estimate,
      };
    };
    if (studio === "image") {
      if (!file) throw makeError("E_INTERNAL", "no file");
      const fits = (f: number) => w * f <= 16384 && h * f <= 16384 && f * f * w * h <= 200_000_000;
      const tooLarge = (f: number) => `Too large for ${f}× — the result would exceed 16384 px or 200 MP.`;
      return [
        row({ feature: "upscale", scale: 2 }, fits(2), tooLarge(2), 2 * w, 2 * h, null),
        row({ feature: "upscale", scale: 4 }, fits(4), tooLarge(4), 4 * w, 4 * h, null),
        row({ feature: "denoise", strength: "full" }, true, null, w, h, null),
        row({ feature: "sharpen", strength: "full" }, true, null, w, h, null),
        row({ feature: "deblur", strength: "full" }, true, null, w, h, null),
      ];
    }
    if (studio === "video") {
      if (!file) throw makeError("E_INTERNAL", "no video");
      const even = (n: number) => n + (n % 2);
      const inputOk = Math.max(w, h) <= 1920 && Math.min(w, h) <= 1080;
      return [
        row({ feature: "upscale", scale: 2 }, inputOk, "Upscale supports up to 1080p video; Denoise works up to 4K.", even(2 * w), even(2 * h), null),
        row({ feature: "denoise", strength: "full" }, true, null, even(w), even(h), null),
      ];
    }
    const x = file && file.module === "audio" ? file.durationSeconds : 0;
    const ms = file?.width ?? 0;
    const rows: FeatureAvailability[] = [];
    for (const strength of ["light", "medium", "full"] as const)
      rows.push(row({ feature: "denoise", strength }, true, null, ms, 0, Math.max(Math.ceil(x / 20), 1)));
    rows.push(row({ feature: "dereverb" }, true, null, ms, 0, Math.max(Math.ceil(x + 5), 1)));
    for (const exp of ["music", "vocals"] as const)
      rows.push(row({ feature: "vocals", export: exp }, true, null, ms, 0, Math.max(Math.ceil(Math.ceil(x / 5.85) * 1.5 + 10), 1)));
    for (const minPause of ["0.5", "1", "2"] as const)
      for (const silence of ["low", "medium", "high"] as const) rows.push(row({ feature: "trim", minPause, silence }, true, null, ms, 0, 1));
    return rows;
  }

  private historyList(studio: Studio) {
    const running = this.job?.progress;
    return {
      entries: this.history.filter((e) => e.module === studio),
      runningExport: running && running.type === "export" && running.module === studio ? running : null,
    };
  }

  private entry(id: string): HistoryEntry {
    const entry = this.history.find((e) => e.id === id);
    if (!entry) throw makeError("E_INTERNAL", "unknown history entry");
    return entry;
  }

  // ---- imports ----

  private loadAudio(): Promise<Audio> {
    if (!this.audio) {
      this.audio = fetch(SAMPLE_WAV)
        .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error(String(r.status)))))
        .then((data) => ({ ...decodeWav(data), stems: null, urls: null }))
        .catch(() => ({ samples: new Float32Array(44100 * 10), sampleRate: 44100, stems: null, urls: null }))
        .then((audio: Audio) => (this.audioData = audio));
    }
    return this.audio;
  }

  private async importFile(studio: Studio, path: string): Promise<FileInfo> {
    const name = fileNameOf(path);
    const lower = name.toLowerCase();
    const kind = EXTENSIONS[extensionOf(path)];
    // As in the program: only the audio studio names the studio a picture or a video belongs to; the
    // image and video importers refuse any file that is not theirs with their own format message.
    if (studio === "audio" && kind && kind !== "audio") {
      throw { ...makeError("E_UNSUPPORTED_FORMAT", `wrongStudio:${kind}`), message: WRONG_STUDIO[kind], action: `Open ${studioTitle(kind)}` };
    }
    if (kind !== studio) throw makeError("E_UNSUPPORTED_FORMAT", undefined, { message: UNSUPPORTED[studio] });
    if (lower.includes("corrupt")) throw makeError("E_CORRUPT_FILE");
    const seed = seedOf(path);
    const base = { id: newId(), path, name };
    if (studio === "image") {
      if (["too-large", "16385px", "17000px"].some((k) => lower.includes(k))) throw makeError("E_TOO_LARGE");
      const { width, height } = this.takeDimensions(1200, 800);
      const format = extensionOf(path) === "jpg" ? "jpeg" : (extensionOf(path) as ImageFileInfo["format"]);
      const file: ImageFileInfo = {
        module: "image",
        ...base,
        width,
        height,
        sizeBytes: 2_400_000 + (seed % 900_000),
        display: { url: drawPicture(seed, name), width, height },
        format,
        megapixels: (width * height) / 1_000_000,
        hasAlpha: format === "png",
      };
      return file;
    }
    if (studio === "video") {
      if (["interlaced", "120fps", "31min", "above4k"].some((k) => lower.includes(k))) {
        throw makeError("E_UNSUPPORTED_VIDEO", undefined, { message: "Unsupported video." });
      }
      const { width, height } = this.takeDimensions(1280, 720);
      const file: VideoFileInfo = {
        module: "video",
        ...base,
        width,
        height,
        sizeBytes: 18_000_000 + (seed % 2_000_000),
        display: { url: drawFrame(seed, 0, 360), width, height },
        format: extensionOf(path) === "mov" ? "mov" : "mp4",
        fps: 30,
        fpsNumerator: 30,
        fpsDenominator: 1,
        durationSeconds: 12,
        frameCount: 360,
        videoCodec: "h264",
        audio: "AAC · stereo · 48 kHz",
        audioTracks: 1,
        subtitleTracks: 0,
        trackNotice: null,
        processingNotice: null,
        playbackUrl: this.playbackBlocked ? null : PLAYBACK_CLIP,
      };
      return file;
    }
    const audio = await this.loadAudio();
    const duration = audio.samples.length / audio.sampleRate;
    const file: AudioFileInfo = {
      module: "audio",
      ...base,
      width: Math.round(duration * 1000),
      height: 0,
      sizeBytes: audio.samples.length * 2 + 44,
      display: { url: drawWaveform(audio.samples), width: 320, height: 120 },
      format: extensionOf(path) as AudioFileInfo["format"],
      sampleRate: audio.sampleRate,
      bitDepth: 16,
      channels: 1,
      durationSeconds: duration,
      durationMs: Math.round(duration * 1000),
      downmixNotice: null,
      sourcePlaybackUrl: SAMPLE_WAV,
      processedPlaybackUrl: null,
      vocalsPlaybackUrl: null,
      musicPlaybackUrl: null,
    };
    return file;
  }

  private takeDimensions(width: number, height: number) {
    const d = this.nextDimensions ?? { width, height };
    this.nextDimensions = null;
    return d;
  }

  private ask(module: Studio, kind: PendingImport["kind"], path: string, historyId: string | null): ImportResult {
    const requestId = newId();
    this.pending.set(requestId, { module, kind, path, historyId });
    const fileName = kind === "replaceWithFile" ? fileNameOf(path) || "file" : null;
    const noun = module === "audio" ? "audio file" : module;
    const message =
      kind === "replaceWithFile"
        ? `Replace the current file with ${fileName}? The preview will be discarded.`
        : `Replace the current file? The preview will be discarded. You can then drop or import a new ${noun}.`;
    return { status: "confirmationRequired", confirmation: { requestId, module, kind, fileName, message } };
  }

  private async open(studio: Studio, path: string, options: FeatureOptions, retried: HistoryEntry | null = null): Promise<ImportResult> {
    const file = await this.importFile(studio, path);
    this.studios[studio] = { ...this.freshStudio(studio), file, options: copy(options), exportCompare: retried && this.compareFor(retried) };
    const ws = this.workspace(studio);
    this.emit("workspace-changed", ws);
    return { status: "imported", workspace: ws };
  }

  private async requestImport(studio: Studio, origin: string, path: string | null | undefined): Promise<ImportResult> {
    if (this.job) return { status: "blocked", message: BUSY };
    const unsaved = this.studios[studio].unsavedPreview;
    if (studio === "audio") for (const [id, p] of this.pending) if (p.module === "audio") this.pending.delete(id);
    if (origin === "workspacePicker") return unsaved ? this.ask(studio, "discardToHome", "", null) : { status: "pickFile" };
    if (!path) throw makeError("E_INTERNAL", "missing path");
    if (unsaved) {
      if (studio !== "image") await this.importFile(studio, path);
      return this.ask(studio, "replaceWithFile", path, null);
    }
    return this.open(studio, path, FRESH_OPTIONS[studio]);
  }

  private async resolveImport(requestId: string, replace: boolean): Promise<ImportResult> {
    const p = this.pending.get(requestId);
    this.pending.delete(requestId);
    if (!p) return { status: "cancelled", workspace: this.workspace("image") };
    if (p.module !== "image" && this.job) return { status: "blocked", message: BUSY };
    if (!replace) return { status: "cancelled", workspace: this.workspace(p.module) };
    if (p.kind === "discardToHome") {
      this.studios[p.module] = this.freshStudio(p.module);
      const ws = this.workspace(p.module);
      this.emit("workspace-changed", ws);
      return { status: "home", workspace: ws };
    }
    const retried = p.historyId ? this.entry(p.historyId) : null;
    return this.open(p.module, p.path, retried ? (retried.options as unknown as FeatureOptions) : FRESH_OPTIONS[p.module], retried);
  }

  private async retryHistory(id: string): Promise<ImportResult> {
    if (this.job) return { status: "blocked", message: BUSY };
    const entry = this.entry(id);
    if (entry.originalMissing) throw makeError("E_CORRUPT_FILE");
    this.settings = { ...this.settings, lastStudio: entry.module };
    this.emit("settings-changed", this.settings);
    if (this.studios[entry.module].unsavedPreview) return this.ask(entry.module, "replaceWithFile", entry.originalPath, entry.id);
    return this.open(entry.module, entry.originalPath, entry.options as unknown as FeatureOptions, entry);
  }

  /** The earlier export shown beside the re-opened source, while its file still exists. */
  private compareFor(entry: HistoryEntry): ExportCompare | null {
    if (entry.exportMissing) return null;
    const label = `Your export · ${entry.exportName}`;
    const seed = seedOf(entry.exportPath);
    if (entry.module === "audio") {
      const audio = this.audioData;
      return {
        label,
        url: audio ? drawWaveform(audio.samples, "#8ad8ff") : "",
        exportedAt: entry.createdAt,
        width: 320,
        height: 120,
        playbackUrl: SAMPLE_WAV,
        durationSeconds: audio ? audio.samples.length / audio.sampleRate : entry.outputWidth / 1000,
      };
    }
    const url = entry.module === "video" ? drawFrame(seed, 0, 360, true) : drawPicture(seed, entry.exportName, true);
    return { label, url, exportedAt: entry.createdAt, width: entry.outputWidth, height: entry.outputHeight };
  }

  // ---- studio work ----

  private setFeature(studio: Studio, options: FeatureOptions): Workspace {
    if (studio !== "image" && this.job) throw makeError("E_INTERNAL", BUSY);
    if (studio === "video" && !(options.feature === "denoise" || (options.feature === "upscale" && options.scale === 2))) {
      throw makeError("E_UNSUPPORTED_VIDEO", undefined, { message: "Video Studio supports Upscale 2× and Denoise." });
    }
    const s = this.studios[studio];
    s.options = copy(options);
    s.previewOutdated = s.preview !== null && !processingMatches(s.preview.options, options);
    if (studio === "audio" && options.feature === "trim") {
      s.trimPauses = s.preview && sameOptions(s.preview.options, options) ? copy(s.previewPauses) : [];
    }
    const ws = this.workspace(studio);
    this.emit("workspace-changed", ws);
    return ws;
  }

  private setTrimPause(pauseId: string, kept: boolean): Workspace {
    const s = this.studios.audio;
    const pause = s.trimPauses.find((p) => p.id === pauseId);
    if (!pause) throw makeError("E_INTERNAL", "unknown pause");
    pause.kept = kept;
    const mirrored = s.previewPauses.find((p) => p.id === pauseId);
    if (mirrored) mirrored.kept = kept;
    s.unsavedPreview = true;
    const ws = this.workspace("audio");
    this.emit("workspace-changed", ws);
    return ws;
  }

  private extractFrame(fileId: string, frameIndex: number) {
    const s = this.studios.video;
    const file = s.file;
    if (!file || file.module !== "video" || file.id !== fileId) {
      throw makeError("E_UNSUPPORTED_VIDEO", VIDEO_NOT_OPEN_DETAIL, { message: "This video is no longer open." });
    }
    if (frameIndex >= file.frameCount) throw makeError("E_UNSUPPORTED_VIDEO", undefined, { message: "This frame is outside the video." });
    s.frameIndex = frameIndex;
    const ws = this.workspace("video");
    this.emit("workspace-changed", ws);
    const timeSeconds = (frameIndex * file.fpsDenominator) / file.fpsNumerator;
    return {
      fileId,
      frameIndex,
      timeSeconds,
      timecode: formatTimecode(timeSeconds),
      display: { url: drawFrame(seedOf(file.path), frameIndex, file.frameCount), width: file.width, height: file.height },
      matchingPreview: ws.preview,
    };
  }

  private async audioPeaks(fileId: string, lane: string, startSec: number, endSec: number, buckets: number) {
    const file = this.studios.audio.file;
    if (!file || file.id !== fileId) {
      throw makeError("E_UNSUPPORTED_AUDIO", RECORDING_NOT_OPEN_DETAIL, { message: "This recording is no longer open." });
    }
    const s = this.studios.audio;
    if (lane === "export" && !s.exportCompare) throw makeError("E_INTERNAL", "no export comparison");
    const result = s.preview && s.preview.options.feature !== "trim" ? s.preview.options : null;
    if (lane === "processed" && (!result || result.feature === "vocals")) throw makeError("E_INTERNAL", "no processed audio");
    if ((lane === "vocals" || lane === "music") && result?.feature !== "vocals") throw makeError("E_INTERNAL", "no separated audio");
    const audio = await this.loadAudio();
    if (lane !== "source" && lane !== "export" && !audio.stems) audio.stems = splitStems(audio.samples);
    // The "cleaned" result of the simulation is the smoothed copy that also stands for the vocals.
    const samples = lane === "vocals" || lane === "processed" ? audio.stems!.vocals : lane === "music" ? audio.stems!.music : audio.samples;
    return { peaks: peaksFor(samples, audio.sampleRate, startSec, endSec, buckets) };
  }

  private exportDefaults(studio: Studio): ExportDefaults {
    const s = this.studios[studio];
    const file = s.file;
    if (!file) throw makeError("E_INTERNAL", studio === "image" ? "no file" : `no ${studio}`);
    const factor = s.options.feature === "upscale" && studio !== "audio" ? s.options.scale : 1;
    const folderPath = this.folderFallback ? `${FOLDER_ROOTS[studio]}` : this.settings.exportFolderPaths[studio];
    const source = extensionOf(file.path);
    const format: ExportFormat =
      studio === "video" ? "mp4" : studio === "audio" ? ((AUDIO_FORMATS.has(source) ? source : "wav") as ExportFormat) : file.module === "image" && file.hasAlpha ? "png" : "jpeg";
    let durationSeconds = file.module === "video" || file.module === "audio" ? file.durationSeconds : null;
    let estimatedSizeBytes = file.module === "video" ? Math.ceil((file.durationSeconds * 8_000_000) / 8) : null;
    if (file.module === "audio") {
      // A trimmed export is as long as what the kept pauses leave.
      if (s.options.feature === "trim" && !s.previewOutdated) {
        durationSeconds = file.durationSeconds - s.trimPauses.filter((p) => !p.kept).reduce((sum, p) => sum + (p.cutEnd - p.cutStart), 0);
      }
      const seconds = durationSeconds ?? 0;
      estimatedSizeBytes =
        Math.trunc(format === "wav" || format === "flac" ? 2 * seconds * file.sampleRate * file.channels : (seconds * 256 * 1000) / 8) + 4096;
    }
    return {
      module: studio,
      format,
      quality: studio === "image" ? 90 : studio === "audio" ? 256 : null,
      name: defaultExportName(stemOf(file.path), s.options, studio),
      folder: {
        path: folderPath,
        fallback: this.folderFallback,
        notice: this.folderFallback ? `The chosen folder isn't available. Saving to ${folderPath} instead.` : null,
      },
      whiteBackground: false,
      outputWidth: studio === "audio" ? file.width : file.width * factor,
      outputHeight: studio === "audio" ? 0 : file.height * factor,
      fps: file.module === "video" ? file.fps : null,
      durationSeconds,
      estimatedSizeBytes,
      notices: studio === "audio" ? ["Tags (title, artist, cover art) are not copied to the exported file."] : [],
    };
  }

  // ---- jobs ----

  private unitsFor(studio: Studio, type: JobType): { unit: ProgressUnit; total: number } {
    const file = this.studios[studio].file!;
    if (studio === "image") {
      const factor = type === "export" ? 1 : 1;
      return { unit: "tiles", total: Math.ceil((file.width * factor) / 448) * Math.ceil((file.height * factor) / 448) };
    }
    if (studio === "video") return { unit: "frames", total: type === "preview" ? 1 : (file as VideoFileInfo).frameCount };
    const audio = file as AudioFileInfo;
    return { unit: "samples", total: Math.max(1, Math.round(audio.durationSeconds * audio.sampleRate) * audio.channels) };
  }

  private startJob(
    plan: { type: JobType; module: Studio | null; feature: JobProgress["feature"]; unit: ProgressUnit; total: number },
    finish: RunningJob["finish"],
    opts: { error?: ErrorRecord | null; downloads?: ModelId[]; held?: boolean } = {},
  ): JobProgress {
    const progress: JobProgress = {
      jobId: newId(),
      type: plan.type,
      module: plan.module,
      feature: plan.feature,
      state: "running",
      percent: 0,
      doneUnits: 0,
      totalUnits: plan.total,
      unit: plan.unit,
      etaSeconds: null,
      bytesReceived: plan.unit === "bytes" ? 0 : null,
      bytesTotal: plan.unit === "bytes" ? plan.total : null,
    };
    const error = opts.error ?? this.nextError;
    this.nextError = null;
    this.job = { progress, timer: null, cancel: false, held: Boolean(opts.held), error, finish, downloads: opts.downloads ?? [] };
    this.emit("job-progress", progress);
    if (!opts.held) this.schedule();
    return copy(progress);
  }

  private schedule(): void {
    const job = this.job;
    if (!job) return;
    job.timer = setTimeout(() => this.step(), this.stepMs);
  }

  private step(): void {
    const job = this.job;
    if (!job || job.held) return;
    if (job.cancel) return this.end("cancelled");
    const p = job.progress;
    const perStep = Math.max(1, Math.ceil(p.totalUnits / STEPS));
    const done = Math.min(p.totalUnits, p.doneUnits + perStep);
    if (job.error && done >= p.totalUnits / 2) return this.end("failed");
    const phase: JobPhase = p.type === "export" && done >= p.totalUnits ? "encoding" : p.type === "download" ? "processing" : "processing";
    this.advance(done, phase);
    if (job.downloads.length > 0) this.markDownloads(done);
    if (done >= p.totalUnits) return this.end("completed");
    this.schedule();
  }

  private advance(done: number, phase: JobPhase): void {
    const p = this.job!.progress;
    const remaining = p.totalUnits - done;
    const perStep = Math.max(1, Math.ceil(p.totalUnits / STEPS));
    this.job!.progress = {
      ...p,
      phase,
      doneUnits: done,
      percent: p.totalUnits > 0 ? (done / p.totalUnits) * 100 : 100,
      etaSeconds: Math.ceil(((remaining / perStep) * this.stepMs) / 1000),
      bytesReceived: p.unit === "bytes" ? done : null,
    };
    this.emit("job-progress", this.job!.progress);
  }

  /** Marks every model whose bytes have arrived as downloaded, announcing each. */
  private markDownloads(doneBytes: number): void {
    let offset = 0;
    for (const id of this.job!.downloads) {
      offset += MANIFEST.find((m) => m.id === id)!.sizeBytes;
      if (doneBytes >= offset && !this.downloaded.has(id)) {
        this.downloaded.add(id);
        this.emit("models-changed", this.models());
      }
    }
  }

  private end(state: "completed" | "cancelled" | "failed"): void {
    const job = this.job!;
    if (job.timer) clearTimeout(job.timer);
    const p = job.progress;
    const final: JobProgress =
      state === "completed"
        ? { ...p, state, percent: 100, doneUnits: p.totalUnits, bytesReceived: p.unit === "bytes" ? p.totalUnits : null, etaSeconds: null }
        : { ...p, state, etaSeconds: null };
    this.job = null;
    if (job.downloads.length > 0) this.emit("models-changed", this.models());
    if (state === "failed") {
      this.emit("job-failed", { job: final, error: job.error ?? makeError("E_INFERENCE_FAILED") });
      return;
    }
    const made = state === "completed" ? job.finish() : { preview: null, export: null };
    if (made.export) this.emit("history-changed", { module: made.export.module });
    this.emit("job-finished", {
      job: final,
      preview: made.preview,
      export: made.export,
      downloadedModels: p.type === "download" ? MANIFEST.filter((m) => this.downloaded.has(m.id)).map((m) => m.id) : [],
    });
    this.emit("workspace-changed", this.workspace(p.module ?? "image"));
  }

  private cancelRunning(): void {
    const job = this.job;
    if (!job) return;
    job.cancel = true;
    if (job.held) this.end("cancelled");
  }

  /** A missing model fails the job, as in the program. */
  private modelError(studio: Studio, options: FeatureOptions): ErrorRecord | null {
    const model = modelFor(studio, options);
    if (!model || this.downloaded.has(model)) return null;
    return makeError("E_MODEL_MISSING", undefined, { size: formatBytes(MANIFEST.find((m) => m.id === model)!.sizeBytes) });
  }

  /** A video preview of a named frame selects that frame first, as the program does. */
  private generatePreview(studio: Studio, pick?: number): JobStartResult {
    if (this.job) return { accepted: false, message: BUSY };
    const s = this.studios[studio];
    if (!s.file) throw makeError("E_INTERNAL", studio === "image" ? "no file" : `no ${studio}`);
    const file = s.file;
    if (studio === "video" && pick !== undefined) {
      if (pick >= (file as VideoFileInfo).frameCount) throw makeError("E_UNSUPPORTED_VIDEO", undefined, { message: "This frame is outside the video." });
      s.frameIndex = pick;
    }
    const options = copy(s.options);
    const frameIndex = s.frameIndex;
    const { unit, total } = this.unitsFor(studio, "preview");
    const job = this.startJob(
      { type: "preview", module: studio, feature: options.feature, unit, total },
      () => this.finishPreview(studio, file, options, frameIndex),
      { error: this.modelError(studio, options) ?? undefined },
    );
    return { accepted: true, job };
  }

  private finishPreview(studio: Studio, file: FileInfo, options: FeatureOptions, frameIndex: number): { preview: Preview | null; export: null } {
    const s = this.studios[studio];
    if (s.file?.id !== file.id || !processingMatches(s.options, options)) return { preview: null, export: null };
    const seed = seedOf(file.path);
    const factor = options.feature === "upscale" && studio !== "audio" ? options.scale : 1;
    const original =
      studio === "video"
        ? { url: drawFrame(seed, frameIndex, (file as VideoFileInfo).frameCount), width: file.width, height: file.height }
        : file.display;
    const enhanced =
      studio === "audio"
        ? { ...file.display }
        : {
            url: studio === "video" ? drawFrame(seed, frameIndex, (file as VideoFileInfo).frameCount, true) : drawPicture(seed, file.name, true),
            width: file.width * factor,
            height: file.height * factor,
          };
    s.preview = {
      id: newId(),
      fileId: file.id,
      options,
      frameIndex: studio === "video" ? frameIndex : null,
      original,
      enhanced,
      createdAt: new Date().toISOString(),
      exported: false,
    };
    s.previewOutdated = false;
    s.unsavedPreview = true;
    s.exportCompare = null;
    if (studio === "audio") {
      s.previewPauses = options.feature === "trim" ? this.samplePauses() : [];
      s.trimPauses = copy(s.previewPauses);
    }
    return { preview: studio === "video" && frameIndex !== s.frameIndex ? null : s.preview, export: null };
  }

  private samplePauses(): TrimPause[] {
    return [1, 3.5, 6, 8.5].map((start) => ({
      id: newId(),
      start,
      end: start + 1.5,
      cutStart: start + 0.25,
      cutEnd: start + 1.25,
      savedSeconds: 1,
      kept: false,
    }));
  }

  private exportFile(req: ExportRequest): JobStartResult {
    if (this.job) return { accepted: false, message: BUSY };
    const studio = req.module;
    const s = this.studios[studio];
    if (!s.file) throw makeError("E_INTERNAL", studio === "image" ? "no file" : `no ${studio}`);
    const file = s.file;
    const options = copy(s.options);
    const { unit, total } = this.unitsFor(studio, "export");
    const error = this.folderUnavailable ? makeError("E_WRITE_DENIED") : this.modelError(studio, options);
    const job = this.startJob(
      { type: "export", module: studio, feature: options.feature, unit, total },
      () => ({ preview: null, export: this.recordExport(studio, file, options, req) }),
      { error: error ?? undefined },
    );
    return { accepted: true, job };
  }

  private recordExport(studio: Studio, file: FileInfo, options: FeatureOptions, req: ExportRequest): HistoryEntry {
    const ext = req.format === "jpeg" ? "jpg" : req.format;
    const taken = new Set(this.history.map((e) => e.exportPath));
    let exportName = `${req.name}.${ext}`;
    for (let n = 2; taken.has(`${req.folder}/${exportName}`) && n <= 9999; n++) exportName = `${req.name}_${n}.${ext}`;
    const factor = options.feature === "upscale" && studio !== "audio" ? options.scale : 1;
    const entry: HistoryEntry = {
      id: newId(),
      module: studio,
      feature: options.feature,
      options: options as unknown as Record<string, unknown>,
      exportPath: `${req.folder}/${exportName}`,
      exportName,
      originalPath: file.path,
      originalName: file.name,
      outputWidth: studio === "audio" ? file.width : file.width * factor,
      outputHeight: studio === "audio" ? 0 : file.height * factor,
      format: req.format,
      sizeBytes: Math.round(file.sizeBytes * factor * factor * 0.8),
      createdAt: new Date().toISOString(),
      thumbnail: file.display.url ? { url: file.display.url, width: 56, height: 38 } : null,
      exportMissing: false,
      originalMissing: false,
    };
    this.history = [entry, ...this.history].slice(0, HISTORY_LIMIT);
    const s = this.studios[studio];
    if (s.file?.id === file.id) {
      s.unsavedPreview = false;
      if (s.preview) s.preview = { ...s.preview, exported: true };
    }
    return entry;
  }

  private startDownload(ids: ModelId[]): DownloadStartResult {
    if (this.required) throw makeError("E_UPDATE_REQUIRED");
    const wanted = MANIFEST.filter((m) => ids.includes(m.id) && !this.downloaded.has(m.id));
    if (wanted.length === 0) return { accepted: true, job: null, models: this.models() };
    if (this.job) return { accepted: false, message: BUSY };
    const total = wanted.reduce((sum, m) => sum + m.sizeBytes, 0);
    const job = this.startJob({ type: "download", module: null, feature: null, unit: "bytes", total }, () => ({ preview: null, export: null }), {
      downloads: wanted.map((m) => m.id),
    });
    return { accepted: true, job };
  }

  // ---- settings, updates, quitting ----

  private setSettings(patch: SettingsPatch): Settings {
    const next: Settings = { ...this.settings, exportFolders: { ...this.settings.exportFolders }, exportFolderPaths: { ...this.settings.exportFolderPaths } };
    if (patch.exportFolders) {
      for (const s of STUDIOS) {
        if (!(s in patch.exportFolders)) continue;
        const folder = patch.exportFolders[s] ?? null;
        next.exportFolders[s] = folder;
        next.exportFolderPaths[s] = folder ?? `${FOLDER_ROOTS[s]}/Corvel Studio`;
      }
    }
    if (patch.lastStudio) next.lastStudio = patch.lastStudio;
    if (typeof patch.modelsCardDismissed === "boolean") next.modelsCardDismissed = patch.modelsCardDismissed;
    this.settings = next;
    this.emit("settings-changed", next);
    return next;
  }

  private updateInfo(): UpdateInfo {
    return {
      currentVersion: PREVIEW_VERSION,
      available: this.offered !== null || this.required !== null,
      version: this.required?.download ?? this.offered,
      downloadUrl: this.required?.url ?? (this.offered ? "https://corvel.studio/download" : null),
      required: this.required !== null,
      requiredVersion: this.required?.required ?? null,
    };
  }

  private checkUpdate(): UpdateInfo {
    const info = this.updateInfo();
    if (this.required) this.emit("update-required", this.required);
    else if (info.available) this.emit("update-available", info);
    return info;
  }

  private quit(confirmed: boolean) {
    if (this.job && !confirmed) return { confirmationRequired: true, message: "A job is running. Quit and cancel it?", quitting: false };
    this.cancelRunning();
    return { confirmationRequired: false, message: null, quitting: true };
  }

  // ---- the control surface (window.__corvelMock) ----

  /** The commands received so far (optionally of one name), oldest first, as deep copies. */
  received(command?: string): ReceivedCommand[] {
    return copy(command ? this.log.filter((r) => r.command === command) : this.log);
  }

  clearReceived(): void {
    this.log = [];
  }

  reset(): void {
    this.resetState();
    for (const s of STUDIOS) this.emit("workspace-changed", this.workspace(s));
    this.emit("settings-changed", this.settings);
    this.emit("models-changed", this.models());
    for (const s of STUDIOS) this.emit("history-changed", { module: s });
  }

  injectNextJobError(code: ErrorCode = "E_INFERENCE_FAILED", message?: string): void {
    this.nextError = makeError(code, undefined, { message });
  }

  setExportFolderFallback(on = true): void {
    this.folderFallback = on;
  }

  setFolderUnavailable(on = true): void {
    this.folderUnavailable = on;
  }

  setModelsDownloaded(which: boolean | ModelId[] = true): void {
    this.downloaded = new Set(which === true ? MANIFEST.map((m) => m.id) : which === false ? [] : which);
    this.emit("models-changed", this.models());
  }

  setJobSpeed(ms: number): void {
    this.stepMs = Math.min(1000, Math.max(0, Math.round(ms)));
  }

  setHistoryEntries(entries: HistoryEntry[] | number, module: Studio = "image"): void {
    if (typeof entries === "number") {
      const now = Date.now();
      entries = Array.from({ length: entries }, (_, i) => this.demoEntry(module, `export-${i + 1}`, now - i * 3_600_000));
    }
    this.history = entries.slice(0, HISTORY_LIMIT);
    for (const s of STUDIOS) this.emit("history-changed", { module: s });
  }

  /** An earlier export made with `options` (the studio's fresh choice unless given). */
  private demoEntry(module: Studio, stem: string, when: number, options: FeatureOptions = FRESH_OPTIONS[module]): HistoryEntry {
    const ext = module === "image" ? "jpg" : module === "video" ? "mp4" : "wav";
    const factor = options.feature === "upscale" ? options.scale : 1;
    return {
      id: newId(),
      module,
      feature: options.feature,
      options: options as unknown as Record<string, unknown>,
      exportPath: `${this.settings.exportFolderPaths[module]}/${stem}.${ext}`,
      exportName: `${stem}.${ext}`,
      originalPath: `${FOLDER_ROOTS[module]}/${stem}.${ext}`,
      originalName: `${stem}.${ext}`,
      outputWidth: module === "audio" ? 95_500 : 1200 * factor,
      outputHeight: module === "audio" ? 0 : 800 * factor,
      format: module === "image" ? "jpeg" : ext,
      sizeBytes: 3_400_000,
      createdAt: new Date(when).toISOString(),
      thumbnail: null,
      exportMissing: false,
      originalMissing: false,
    };
  }

  setFileDimensions(width: number, height: number): void {
    this.nextDimensions = { width, height };
  }

  setNextPickedFile(path: string | null): void {
    this.nextPickedFile = path;
  }

  setNextPickedFolder(path: string | null): void {
    this.nextPickedFolder = path;
  }

  setVideoPlaybackBlocked(on = true): void {
    this.playbackBlocked = on;
  }

  /** Marks a history entry's export (by id or export path) as moved or deleted. */
  setFileMissing(idOrPath: string, missing = true): void {
    for (const e of this.history) if (e.id === idOrPath || e.exportPath === idOrPath) e.exportMissing = missing;
    for (const s of STUDIOS) this.emit("history-changed", { module: s });
  }

  /** Starts a job that stands still until it is completed or cancelled. */
  setRunningJob(plan: { type?: JobType; module?: Studio | null; feature?: JobProgress["feature"]; percent?: number } = {}): JobProgress | null {
    if (this.job) return null;
    const type = plan.type ?? "export";
    const module = type === "download" ? null : (plan.module ?? "image");
    const studio = module ? this.studios[module] : null;
    const feature = plan.feature === undefined ? (type === "download" ? null : (studio?.options.feature ?? "upscale")) : plan.feature;
    const unit: ProgressUnit = type === "download" ? "bytes" : module === "video" ? "frames" : module === "audio" ? "seconds" : "tiles";
    const total = type === "download" ? MANIFEST[0].sizeBytes : 24;
    const file = studio?.file ?? null;
    // The export records what the job says it does, also when the plan names another feature.
    const current = studio ? copy(studio.options) : FRESH_OPTIONS.image;
    const options = module && feature && feature !== current.feature ? optionsForFeature(module, feature, current) : current;
    const folder = module ? this.settings.exportFolderPaths[module] : "";
    const finish: RunningJob["finish"] = () =>
      type === "export" && module && file
        ? { preview: null, export: this.recordExport(module, file, options, { module, format: "png", quality: null, name: defaultExportName(stemOf(file.path), options, module), folder, whiteBackground: false }) }
        : type === "preview" && module && file
          ? this.finishPreview(module, file, options, studio!.frameIndex)
          : { preview: null, export: null };
    const first = this.startJob({ type, module, feature, unit, total }, finish, { held: true, downloads: type === "download" ? [MANIFEST[0].id] : [] });
    if (plan.percent) this.advance(Math.round((plan.percent / 100) * total), "processing");
    return first;
  }

  completeRunningJob(): void {
    const job = this.job;
    if (!job) return;
    job.held = false;
    if (job.downloads.length > 0) this.markDownloads(job.progress.totalUnits);
    this.end("completed");
  }

  /** Puts a file in the image studio and a few exports in every history, for a lived-in home. */
  async seedStudioHomeDemo(): Promise<void> {
    const now = Date.now();
    this.history = [
      this.demoEntry("image", "harbour-at-dusk_upscale-2x", now - 600_000),
      this.demoEntry("image", "portrait_denoise", now - 90_000_000, DENOISE),
      this.demoEntry("video", "city-walk_upscale-2x", now - 3_600_000),
      this.demoEntry("audio", "interview_denoise", now - 7_200_000, DENOISE),
    ];
    await this.open("image", DEFAULT_PICKS.image, FRESH_OPTIONS.image);
    for (const s of STUDIOS) this.emit("history-changed", { module: s });
  }

  emitFilesDropped(paths: string[], notice: string | null = null): void {
    this.emit("files-dropped", { paths, notice });
  }

  setModelsCard(dismissed: boolean): void {
    this.settings = { ...this.settings, modelsCardDismissed: dismissed };
    this.emit("settings-changed", this.settings);
  }

  /** Closing the window: refused with a question while a job runs. */
  requestWindowClose() {
    const answer = this.quit(false);
    if (answer.confirmationRequired) this.emit("quit-requested", answer);
    return answer;
  }

  setForceUpdate(update: Partial<UpdateRequired> | null | true = true): void {
    this.required =
      update === null
        ? null
        : { installed: PREVIEW_VERSION, required: "1.2.0", download: "1.2.3", url: "https://corvel.studio/download", ...(update === true ? {} : update) };
    if (this.required) this.emit("update-required", this.required);
  }

  setSoftUpdate(version: string | null = "1.1.0"): void {
    this.offered = version;
    if (version) this.emit("update-available", this.updateInfo());
  }
}

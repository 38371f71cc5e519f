// The records the back end writes (fixtures/backend-records.json, checked against the back end's own
// writers by its tests) read by the interface: every key the interface's types name is there with its
// type, no key is one the interface does not know, and the bridge hands each one on as the page uses it.
import { describe, expect, it } from "vitest";
import fixture from "./fixtures/backend-records.json";
import { COMMANDS, createBridge, type Transport } from "./bridge";
import type {
  AppState,
  AudioFileInfo,
  AudioPeaksResponse,
  BackendEventName,
  CancelResult,
  DisplayImage,
  DroppedFiles,
  ErrorRecord,
  ExportCompare,
  ExportDefaults,
  ExportFolder,
  FeatureAvailability,
  FeatureOptions,
  HistoryChanged,
  HistoryEntry,
  ImageFileInfo,
  ImportConfirmation,
  JobFailed,
  JobFinished,
  JobProgress,
  ModelInfo,
  Preview,
  QuitResult,
  Settings,
  TrimPause,
  UpdateInfo,
  UpdateRequired,
  VideoFileInfo,
  VideoFrame,
  Workspace,
} from "./contract";
import { normalizeError, TRANSPORT_FAILURE_DETAIL } from "./errors";
import { AppStore } from "../store/store";

type Check = (value: unknown, at: string) => string[];
type Optional = { optional: Check };
// Every key of the interface's type, marked optional exactly where the type makes it optional.
type Shape<T> = { [K in keyof T]-?: object extends Pick<T, K> ? Optional : Check };

const fail = (at: string, what: string) => [`${at}: ${what}`];
const str: Check = (v, at) => (typeof v === "string" ? [] : fail(at, "not a string"));
const num: Check = (v, at) => (typeof v === "number" && Number.isFinite(v) ? [] : fail(at, "not a number"));
const whole: Check = (v, at) => (Number.isInteger(v) && (v as number) >= 0 ? [] : fail(at, "not a whole number"));
const bool: Check = (v, at) => (typeof v === "boolean" ? [] : fail(at, "not a boolean"));
type Literal = string | number | boolean | null;
const literal =
  (...values: Literal[]): Check =>
  (v, at) =>
    values.includes(v as Literal) ? [] : fail(at, `${JSON.stringify(v)} is none of ${values.join(", ")}`);
const nullable =
  (check: Check): Check =>
  (v, at) =>
    v === null ? [] : check(v, at);
const optional = (check: Check): Optional => ({ optional: check });
const list =
  (check: Check): Check =>
  (v, at) =>
    Array.isArray(v) ? v.flatMap((item, i) => check(item, `${at}[${i}]`)) : fail(at, "not an array");
const anyObject: Check = (v, at) => (typeof v === "object" && v !== null && !Array.isArray(v) ? [] : fail(at, "not an object"));

function record<T>(shape: Shape<T>): Check {
  return (v, at) => {
    if (anyObject(v, at).length) return anyObject(v, at);
    const obj = v as Record<string, unknown>;
    const errors = Object.keys(obj)
      .filter((key) => !(key in shape))
      .map((key) => `${at}.${key}: a key the interface does not read`);
    for (const [key, check] of Object.entries(shape) as [string, Check | Optional][]) {
      if (typeof check === "function") {
        if (key in obj) errors.push(...check(obj[key], `${at}.${key}`));
        else errors.push(`${at}.${key}: missing`);
      } else if (key in obj) {
        errors.push(...check.optional(obj[key], `${at}.${key}`));
      }
    }
    return errors;
  };
}

// A union told apart by one key.
function tagged(key: string, variants: Record<string, Check>): Check {
  return (v, at) => {
    if (anyObject(v, at).length) return anyObject(v, at);
    const tag = (v as Record<string, unknown>)[key];
    const check = variants[String(tag)];
    return check ? check(v, at) : fail(at, `unknown ${key} ${JSON.stringify(tag)}`);
  };
}

const studio = literal("image", "video", "audio");
const strength = literal("light", "medium", "full");
const modelId = literal(
  "dereverb-audio",
  "vocals-audio",
  "upscale-photo-2x",
  "upscale-photo-4x",
  "upscale-video",
  "denoise",
  "deblur",
  "denoise-audio",
);
const feature = literal("upscale", "denoise", "sharpen", "deblur", "trim", "dereverb", "vocals");

type Variant<F> = Extract<FeatureOptions, { feature: F }>;
const strengthVariant = record<Extract<FeatureOptions, { strength: unknown }>>({ feature: literal("denoise", "sharpen", "deblur"), strength });
const featureOptions = tagged("feature", {
  upscale: record<Variant<"upscale">>({ feature: literal("upscale"), scale: literal(2, 4) }),
  denoise: strengthVariant,
  sharpen: strengthVariant,
  deblur: strengthVariant,
  trim: record<Variant<"trim">>({
    feature: literal("trim"),
    minPause: literal("0.5", "1", "2"),
    silence: literal("low", "medium", "high"),
  }),
  dereverb: record<Variant<"dereverb">>({ feature: literal("dereverb") }),
  vocals: record<Variant<"vocals">>({ feature: literal("vocals"), export: optional(literal("music", "vocals")) }),
});

const displayImage = record<DisplayImage>({ url: str, width: whole, height: whole });
const fileBase = { id: str, path: str, name: str, width: whole, height: whole, sizeBytes: whole, display: displayImage };
const fileInfo = tagged("module", {
  image: record<ImageFileInfo>({
    module: literal("image"),
    ...fileBase,
    format: literal("jpeg", "png", "webp"),
    megapixels: num,
    hasAlpha: bool,
  }),
  video: record<VideoFileInfo>({
    module: literal("video"),
    ...fileBase,
    format: literal("mp4", "mov"),
    fps: num,
    fpsNumerator: whole,
    fpsDenominator: whole,
    durationSeconds: num,
    frameCount: whole,
    videoCodec: literal("h264", "hevc"),
    audio: str,
    audioTracks: whole,
    subtitleTracks: whole,
    trackNotice: nullable(str),
    processingNotice: nullable(str),
    playbackUrl: nullable(str),
  }),
  audio: record<AudioFileInfo>({
    module: literal("audio"),
    ...fileBase,
    format: literal("wav", "mp3", "m4a", "flac"),
    sampleRate: whole,
    bitDepth: whole,
    channels: whole,
    durationSeconds: num,
    durationMs: whole,
    downmixNotice: nullable(str),
    sourcePlaybackUrl: str,
    processedPlaybackUrl: nullable(str),
    vocalsPlaybackUrl: nullable(str),
    musicPlaybackUrl: nullable(str),
  }),
});
const preview = record<Preview>({
  id: str,
  fileId: str,
  options: featureOptions,
  frameIndex: nullable(whole),
  original: displayImage,
  enhanced: displayImage,
  createdAt: str,
  exported: bool,
});
const exportCompare = record<ExportCompare>({
  label: str,
  url: str,
  exportedAt: str,
  width: whole,
  height: whole,
  playbackUrl: optional(str),
  durationSeconds: optional(num),
});
const trimPause = record<TrimPause>({
  id: str,
  start: num,
  end: num,
  cutStart: num,
  cutEnd: num,
  savedSeconds: num,
  kept: bool,
});
const workspace = record<Workspace>({
  module: studio,
  file: nullable(fileInfo),
  options: featureOptions,
  preview: nullable(preview),
  frameIndex: whole,
  previewOutdated: bool,
  unsavedPreview: bool,
  exportCompare: nullable(exportCompare),
  trimPauses: list(trimPause),
});
const jobProgress = record<JobProgress>({
  jobId: str,
  phase: optional(literal("loadingModel", "processing", "encoding")),
  type: literal("preview", "export", "download"),
  module: nullable(studio),
  feature: nullable(feature),
  state: literal("running", "completed", "failed", "cancelled"),
  percent: num,
  doneUnits: whole,
  totalUnits: whole,
  unit: literal("tiles", "frames", "bytes", "seconds", "samples"),
  etaSeconds: nullable(num),
  bytesReceived: nullable(whole),
  bytesTotal: nullable(whole),
});
const modelInfo = record<ModelInfo>({
  id: modelId,
  name: str,
  features: list(str),
  sizeBytes: whole,
  status: literal("downloaded", "notDownloaded", "downloading"),
  bytesDownloaded: whole,
});
const errorRecord = record<ErrorRecord>({ code: str, message: str, action: nullable(str), detail: optional(str) });
const jobStartResult = tagged("accepted", {
  false: record<{ accepted: false; message: string }>({ accepted: literal(false), message: str }),
  true: record<{ accepted: true; job: JobProgress }>({ accepted: bool, job: jobProgress }),
});
const downloadStartResult: Check = (v, at) =>
  anyObject(v, at).length === 0 && (v as Record<string, unknown>).job === null
    ? record<{ accepted: true; job: null; models: ModelInfo[] }>({
        accepted: bool,
        job: literal(null),
        models: list(modelInfo),
      })(v, at)
    : jobStartResult(v, at);
const studioPaths = <T>(check: Check) => record<Record<"image" | "video" | "audio", T>>({ image: check, video: check, audio: check });
const settings = record<Settings>({
  exportFolders: studioPaths<string | null>(nullable(str)),
  exportFolderPaths: studioPaths<string>(str),
  lastStudio: studio,
  modelsCardDismissed: bool,
});
const historyEntry = record<HistoryEntry>({
  id: str,
  module: studio,
  feature,
  options: anyObject,
  exportPath: str,
  exportName: str,
  originalPath: str,
  originalName: str,
  outputWidth: whole,
  outputHeight: whole,
  format: str,
  sizeBytes: whole,
  createdAt: str,
  thumbnail: nullable(displayImage),
  exportMissing: bool,
  originalMissing: bool,
});
const quitResult = record<QuitResult>({ confirmationRequired: bool, message: nullable(str), quitting: bool });
const exportFolder = record<ExportFolder>({ path: str, fallback: bool, notice: nullable(str) });
const importConfirmation = record<ImportConfirmation>({
  requestId: str,
  module: studio,
  kind: literal("discardToHome", "replaceWithFile"),
  fileName: nullable(str),
  message: str,
});
const withWorkspace = (status: string) => record<{ status: string; workspace: Workspace }>({ status: literal(status), workspace });

const records: Record<string, Check> = {
  Workspace: workspace,
  FileInfo: fileInfo,
  Preview: preview,
  ExportCompare: exportCompare,
  FeatureAvailability: record<FeatureAvailability>({
    options: featureOptions,
    enabled: bool,
    disabledReason: nullable(str),
    modelId,
    modelDownloaded: bool,
    outputWidth: whole,
    outputHeight: whole,
    estimateSeconds: nullable(whole),
  }),
  JobStartResult: jobStartResult,
  ModelInfo: modelInfo,
  DownloadStartResult: downloadStartResult,
  ImportResult: tagged("status", {
    pickFile: record<{ status: "pickFile" }>({ status: literal("pickFile") }),
    confirmationRequired: record<{ status: string; confirmation: ImportConfirmation }>({
      status: literal("confirmationRequired"),
      confirmation: importConfirmation,
    }),
    imported: withWorkspace("imported"),
    home: withWorkspace("home"),
    cancelled: withWorkspace("cancelled"),
    blocked: record<{ status: string; message: string }>({ status: literal("blocked"), message: str }),
  }),
  ExportDefaults: record<ExportDefaults>({
    module: studio,
    format: literal("jpeg", "png", "webp", "mp4", "wav", "flac", "mp3", "m4a"),
    quality: nullable(whole),
    name: str,
    folder: exportFolder,
    whiteBackground: bool,
    outputWidth: whole,
    outputHeight: whole,
    fps: nullable(num),
    durationSeconds: nullable(num),
    estimatedSizeBytes: nullable(whole),
    notices: list(str),
  }),
  VideoFrame: record<VideoFrame>({
    fileId: str,
    frameIndex: whole,
    timeSeconds: num,
    timecode: str,
    display: displayImage,
    matchingPreview: nullable(preview),
  }),
  AudioPeaksResponse: record<AudioPeaksResponse>({ peaks: list(num) }),
  CancelResult: record<CancelResult>({ requested: bool }),
  QuitResult: quitResult,
  AppState: record<AppState>({
    workspaces: record<Record<"image" | "video" | "audio", Workspace>>({ image: workspace, video: workspace, audio: workspace }),
    settings,
    models: list(modelInfo),
    job: nullable(jobProgress),
    hardwareError: nullable(errorRecord),
    version: str,
  }),
  ErrorRecord: errorRecord,
  Refusal: str,
  // The back end's command table: every command the bridge calls, reading a request exactly when the
  // bridge sends one.
  CommandTable: (v, at) => {
    const sent = Object.values(COMMANDS).map(([name, takes]) => `${name} ${takes}`).sort();
    const table = Array.isArray(v) ? v.map((row) => (Array.isArray(row) ? `${row[0]} ${row[1]}` : "?")).sort() : [];
    return JSON.stringify(sent) === JSON.stringify(table) ? [] : fail(at, `${JSON.stringify(table)} is not ${JSON.stringify(sent)}`);
  },
};

// One reader per event; the type makes every event of the interface need one.
const events: { [E in BackendEventName]: Check } = {
  "job-progress": jobProgress,
  "job-finished": record<JobFinished>({
    job: jobProgress,
    preview: nullable(preview),
    export: nullable(historyEntry),
    downloadedModels: list(modelId),
  }),
  "job-failed": record<JobFailed>({ job: jobProgress, error: errorRecord }),
  "workspace-changed": workspace,
  "history-changed": record<HistoryChanged>({ module: studio }),
  "models-changed": list(modelInfo),
  "settings-changed": settings,
  "update-available": record<UpdateInfo>({
    currentVersion: str,
    available: bool,
    version: nullable(str),
    downloadUrl: nullable(str),
    required: bool,
    requiredVersion: nullable(str),
  }),
  "update-required": record<UpdateRequired>({ installed: str, required: str, download: str, url: str }),
  "files-dropped": record<DroppedFiles>({ paths: list(str), notice: nullable(str) }),
  "quit-requested": quitResult,
};

interface Case {
  name: string;
  type: string;
  json: string;
}
const cases = fixture as Case[];

function checkOf(type: string): Check | undefined {
  return type.startsWith("event:") ? events[type.slice(6) as BackendEventName] : records[type];
}

describe("records the back end writes", () => {
  it.each(cases.map((c) => [c.name, c] as const))("%s reads as the interface's record", (_name, c) => {
    const check = checkOf(c.type);
    expect(check, `no reader for ${c.type}`).toBeDefined();
    expect(check!(JSON.parse(c.json), c.type)).toEqual([]);
  });

  it("covers every event the back end sends", () => {
    const sent = new Set(cases.filter((c) => c.type.startsWith("event:")).map((c) => c.type.slice(6)));
    const missing = (Object.keys(events) as BackendEventName[]).filter((e) => !sent.has(e));
    expect(missing).toEqual([]);
  });

  it("hands answers and events to the page with loadable pictures and error records", async () => {
    const byName = new Map(cases.map((c) => [c.name, JSON.parse(c.json)]));
    const handlers = new Map<string, (payload: unknown) => void>();
    const transport: Transport = {
      invoke: async (command) => {
        if (command === "get_file_info") return byName.get("video file at 30000/1001");
        if (command === "clear_history") throw byName.get("error record with a detail");
        throw byName.get("unreadable request");
      },
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => {};
      },
      assetUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    };
    const bridge = createBridge(transport);
    const file = (await bridge.getFileInfo({ fileId: "vid-1" })) as VideoFileInfo;
    expect(file.display.url).toBe(`asset://localhost/${encodeURIComponent("/tmp/f-frame.png")}`);
    expect(file.playbackUrl).toBe(`asset://localhost/${encodeURIComponent("/videos/clip.mov")}`);
    expect(file.path).toBe("/videos/clip.mov");
    await expect(bridge.clearHistory()).rejects.toEqual(byName.get("error record with a detail"));
    await expect(bridge.exportFile({} as never)).rejects.toMatchObject({ code: "E_INTERNAL", detail: TRANSPORT_FAILURE_DETAIL });

    const seen: Workspace[] = [];
    await bridge.on("workspace-changed", (ws) => seen.push(ws));
    handlers.get("workspace-changed")!(byName.get("workspace-changed"));
    expect(seen[0].file?.display.url).toMatch(/^asset:\/\/localhost\//);
    expect(seen[0].exportCompare?.playbackUrl).toMatch(/^asset:\/\/localhost\//);
    expect(normalizeError(byName.get("error record without an action"))).toEqual(byName.get("error record without an action"));
  });
});

describe("the application store over the records the back end writes", () => {
  it("starts from the application state and takes every event", async () => {
    const byName = new Map(cases.map((c) => [c.name, JSON.parse(c.json)]));
    const handlers = new Map<string, (payload: unknown) => void>();
    const answers: Record<string, unknown> = {
      get_app_state: byName.get("application state at rest"),
      list_history: { entries: [], runningExport: null },
      get_features: [byName.get("audio feature row")],
      // A dropped file asks to import it.
      request_import: byName.get("import blocked"),
      list_models: JSON.parse(cases.find((c) => c.type === "event:models-changed")!.json),
    };
    const transport: Transport = {
      invoke: async (command) => answers[command] ?? null,
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => {};
      },
      assetUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    };
    const store = new AppStore(createBridge(transport));
    await store.start();
    expect(store.getState().settings.lastStudio).toBe("video");

    for (const c of cases.filter((c) => c.type.startsWith("event:"))) {
      const handler = handlers.get(c.type.slice(6));
      expect(handler, `the store does not listen to ${c.type}`).toBeDefined();
      expect(() => handler!(JSON.parse(c.json)), c.name).not.toThrow();
    }
    await new Promise((r) => setTimeout(r, 0));
    const audio = store.getState().workspaces.audio;
    expect(audio.trimPauses).toHaveLength(1);
    expect(audio.file?.module).toBe("audio");
  });
});

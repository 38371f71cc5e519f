// The records exchanged with the back end, in the shape the interface reads them.

export type Studio = "image" | "video" | "audio";
export const STUDIOS: readonly Studio[] = ["image", "video", "audio"];

export type Strength = "light" | "medium" | "full";
export type SilenceLevel = "low" | "medium" | "high";
export type TrimMinPause = "0.5" | "1" | "2";
export type VocalsExport = "music" | "vocals";
export type Feature = "upscale" | "denoise" | "sharpen" | "deblur" | "trim" | "dereverb" | "vocals";

export type FeatureOptions =
  | { feature: "upscale"; scale: 2 | 4 }
  | { feature: "denoise" | "sharpen" | "deblur"; strength: Strength }
  | { feature: "trim"; minPause: TrimMinPause; silence: SilenceLevel }
  | { feature: "dereverb" }
  | { feature: "vocals"; export?: VocalsExport };

export type ExportFormat = "jpeg" | "png" | "webp" | "mp4" | "wav" | "flac" | "mp3" | "m4a";

export type ModelId =
  | "dereverb-audio"
  | "vocals-audio"
  | "upscale-photo-2x"
  | "upscale-photo-4x"
  | "upscale-video"
  | "denoise"
  | "deblur"
  | "denoise-audio";

export type ModelStatus = "downloaded" | "notDownloaded" | "downloading";

export interface DisplayImage {
  url: string;
  width: number;
  height: number;
}

interface FileBase {
  id: string;
  path: string;
  name: string;
  width: number;
  height: number;
  sizeBytes: number;
  display: DisplayImage;
}

export interface ImageFileInfo extends FileBase {
  module: "image";
  format: "jpeg" | "png" | "webp";
  megapixels: number;
  hasAlpha: boolean;
}

export interface VideoFileInfo extends FileBase {
  module: "video";
  format: "mp4" | "mov";
  fps: number;
  fpsNumerator: number;
  fpsDenominator: number;
  durationSeconds: number;
  frameCount: number;
  videoCodec: "h264" | "hevc";
  audio: string;
  audioTracks: number;
  subtitleTracks: number;
  trackNotice: string | null;
  processingNotice: string | null;
  playbackUrl: string | null;
}

export interface AudioFileInfo extends FileBase {
  module: "audio";
  format: "wav" | "mp3" | "m4a" | "flac";
  sampleRate: number;
  bitDepth: number;
  channels: number;
  durationSeconds: number;
  durationMs: number;
  downmixNotice: string | null;
  sourcePlaybackUrl: string;
  processedPlaybackUrl: string | null;
  vocalsPlaybackUrl: string | null;
  musicPlaybackUrl: string | null;
}

export type FileInfo = ImageFileInfo | VideoFileInfo | AudioFileInfo;

export interface Preview {
  id: string;
  fileId: string;
  options: FeatureOptions;
  frameIndex: number | null;
  original: DisplayImage;
  enhanced: DisplayImage;
  createdAt: string;
  exported: boolean;
}

export interface ExportCompare {
  label: string;
  url: string;
  exportedAt: string;
  width: number;
  height: number;
  playbackUrl?: string;
  durationSeconds?: number;
}

export interface TrimPause {
  id: string;
  start: number;
  end: number;
  cutStart: number;
  cutEnd: number;
  savedSeconds: number;
  kept: boolean;
}

export interface Workspace {
  module: Studio;
  file: FileInfo | null;
  options: FeatureOptions;
  preview: Preview | null;
  frameIndex: number;
  previewOutdated: boolean;
  unsavedPreview: boolean;
  exportCompare: ExportCompare | null;
  trimPauses: TrimPause[];
}

export type Workspaces = Record<Studio, Workspace>;

export interface FeatureAvailability {
  options: FeatureOptions;
  enabled: boolean;
  disabledReason: string | null;
  modelId: ModelId;
  modelDownloaded: boolean;
  outputWidth: number;
  outputHeight: number;
  estimateSeconds: number | null;
}

export type JobType = "preview" | "export" | "download";
export type JobState = "running" | "completed" | "failed" | "cancelled";
export type JobPhase = "loadingModel" | "processing" | "encoding";
export type ProgressUnit = "tiles" | "frames" | "bytes" | "seconds" | "samples";

export interface JobProgress {
  jobId: string;
  phase?: JobPhase;
  type: JobType;
  module: Studio | null;
  feature: Feature | null;
  state: JobState;
  percent: number;
  doneUnits: number;
  totalUnits: number;
  unit: ProgressUnit;
  etaSeconds: number | null;
  bytesReceived: number | null;
  bytesTotal: number | null;
}

export type JobStartResult = { accepted: false; message: string } | { accepted: true; job: JobProgress };

export type DownloadStartResult =
  | JobStartResult
  | { accepted: true; job: null; models: ModelInfo[] };

export interface ImportConfirmation {
  requestId: string;
  module: Studio;
  kind: "discardToHome" | "replaceWithFile";
  fileName: string | null;
  message: string;
}

export type ImportResult =
  | { status: "pickFile" }
  | { status: "confirmationRequired"; confirmation: ImportConfirmation }
  | { status: "imported"; workspace: Workspace }
  | { status: "home"; workspace: Workspace }
  | { status: "cancelled"; workspace: Workspace }
  | { status: "blocked"; message: string };

export interface ExportFolder {
  path: string;
  fallback: boolean;
  notice: string | null;
}

export interface ExportDefaults {
  module: Studio;
  format: ExportFormat;
  quality: number | null;
  name: string;
  folder: ExportFolder;
  whiteBackground: boolean;
  outputWidth: number;
  outputHeight: number;
  fps: number | null;
  durationSeconds: number | null;
  estimatedSizeBytes: number | null;
  notices: string[];
}

export interface ExportRequest {
  module: Studio;
  format: ExportFormat;
  quality: number | null;
  name: string;
  folder: string;
  whiteBackground: boolean;
}

export interface VideoFrame {
  fileId: string;
  frameIndex: number;
  timeSeconds: number;
  timecode: string;
  display: DisplayImage;
  matchingPreview: Preview | null;
}

export interface AudioPeaksRequest {
  fileId: string;
  lane: string;
  startSec: number;
  endSec: number;
  buckets: number;
}

export interface AudioPeaksResponse {
  peaks: number[];
}

export interface CancelResult {
  requested: boolean;
}

export interface QuitResult {
  confirmationRequired: boolean;
  message: string | null;
  quitting: boolean;
}

export interface ModelInfo {
  id: ModelId;
  name: string;
  features: string[];
  sizeBytes: number;
  status: ModelStatus;
  bytesDownloaded: number;
}

export type StudioPaths<T> = Record<Studio, T>;

export interface Settings {
  exportFolders: StudioPaths<string | null>;
  exportFolderPaths: StudioPaths<string>;
  lastStudio: Studio;
  modelsCardDismissed: boolean;
}

export interface SettingsPatch {
  exportFolders?: Partial<StudioPaths<string | null>> | null;
  lastStudio?: Studio | null;
  modelsCardDismissed?: boolean | null;
}

export interface UpdateInfo {
  currentVersion: string;
  available: boolean;
  version: string | null;
  downloadUrl: string | null;
  required: boolean;
  requiredVersion: string | null;
}

export interface UpdateRequired {
  installed: string;
  required: string;
  download: string;
  url: string;
}

/** The back end's error record. */
export interface ErrorRecord {
  code: string;
  message: string;
  action: string | null;
  detail?: string;
}

export interface AppState {
  workspaces: Workspaces;
  settings: Settings;
  models: ModelInfo[];
  job: JobProgress | null;
  hardwareError: ErrorRecord | null;
  version: string;
}

export interface HistoryEntry {
  id: string;
  module: Studio;
  feature: Feature;
  options: Record<string, unknown>;
  exportPath: string;
  exportName: string;
  originalPath: string;
  originalName: string;
  outputWidth: number;
  outputHeight: number;
  format: string;
  sizeBytes: number;
  createdAt: string;
  thumbnail: DisplayImage | null;
  exportMissing: boolean;
  originalMissing: boolean;
}

export interface HistoryList {
  entries: HistoryEntry[];
  runningExport: JobProgress | null;
}

export interface JobFinished {
  job: JobProgress;
  preview: Preview | null;
  export: HistoryEntry | null;
  downloadedModels: ModelId[];
}

export interface JobFailed {
  job: JobProgress;
  error: ErrorRecord;
}

export interface HistoryChanged {
  module: Studio;
}

export interface DroppedFiles {
  paths: string[];
  notice: string | null;
}

/** Every event the back end sends, with its payload. */
export interface BackendEvents {
  "job-progress": JobProgress;
  "job-finished": JobFinished;
  "job-failed": JobFailed;
  "workspace-changed": Workspace;
  "history-changed": HistoryChanged;
  "models-changed": ModelInfo[];
  "settings-changed": Settings;
  "update-available": UpdateInfo;
  "update-required": UpdateRequired;
  "files-dropped": DroppedFiles;
  "quit-requested": QuitResult;
}

export type BackendEventName = keyof BackendEvents;

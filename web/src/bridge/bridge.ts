import type {
  AppState,
  AudioPeaksRequest,
  AudioPeaksResponse,
  BackendEventName,
  BackendEvents,
  CancelResult,
  DownloadStartResult,
  ExportDefaults,
  ExportRequest,
  FeatureAvailability,
  FeatureOptions,
  FileInfo,
  HistoryList,
  ImportResult,
  JobStartResult,
  ModelId,
  ModelInfo,
  QuitResult,
  Settings,
  SettingsPatch,
  Studio,
  UpdateInfo,
  UpdateRequired,
  VideoFrame,
  Workspace,
} from "./contract";
import { normalizeError } from "./errors";
import { normalizePaths } from "./paths";

/**
 * What the page needs of whoever answers its commands: the desktop shell's script interface, or the
 * simulated back end of the browser preview mode.
 */
export interface Transport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** The address under which the page may load a local file. */
  assetUrl(path: string): string;
}

type ModuleRequest = { module: Studio };
/** "frameIndex" names the video frame to preview; the other studios send none. */
type PreviewRequest = { module: Studio; frameIndex?: number };
type ImportRequest = { module: Studio; origin: "chosenFile"; path: string } | { module: Studio; origin: "workspacePicker" };

/** Method name → command name, and whether the command takes a request. */
export const COMMANDS = {
  getAppState: ["get_app_state", false],
  pickFile: ["pick_file", true],
  pickFolder: ["pick_folder", false],
  checkFile: ["check_file", true],
  requestImport: ["request_import", true],
  resolveImport: ["resolve_import", true],
  getFileInfo: ["get_file_info", true],
  getFeatures: ["get_features", true],
  setFeature: ["set_feature", true],
  generatePreview: ["generate_preview", true],
  getExportDefaults: ["get_export_defaults", true],
  exportFile: ["export_file", true],
  cancelJob: ["cancel_job", true],
  extractVideoFrame: ["extract_video_frame", true],
  getAudioPeaks: ["get_audio_peaks", true],
  setTrimPause: ["set_trim_pause", true],
  listModels: ["list_models", false],
  downloadModel: ["download_model", true],
  downloadAllModels: ["download_all_models", false],
  listHistory: ["list_history", true],
  removeHistory: ["remove_history", true],
  clearHistory: ["clear_history", false],
  openHistory: ["open_history", true],
  retryHistory: ["retry_history", true],
  getSettings: ["get_settings", false],
  setSettings: ["set_settings", true],
  checkUpdate: ["check_update", false],
  getUpdateState: ["get_update_state", false],
  openUpdateDownload: ["open_update_download", false],
  quitApp: ["quit_app", false],
  openLogsFolder: ["open_logs_folder", false],
  openUrl: ["open_url", true],
  requestQuit: ["request_quit", true],
} as const;

type Method = keyof typeof COMMANDS;
export type CommandName = (typeof COMMANDS)[Method][0];
type MethodOf<C extends CommandName> = { [M in Method]: (typeof COMMANDS)[M][0] extends C ? M : never }[Method];

/** The request each command carries (undefined for a command without one) and what it answers. */
export type CommandRequests = { [C in CommandName]: Parameters<BackendBridge[MethodOf<C>]> extends [infer R] ? R : undefined };
export type CommandAnswers = { [C in CommandName]: Awaited<ReturnType<BackendBridge[MethodOf<C>]>> };

/** One handler per command, as whoever answers the page in-process writes them. */
export type CommandHandlers = {
  [C in CommandName]: (request: CommandRequests[C]) => CommandAnswers[C] | Promise<CommandAnswers[C]>;
};

export interface BackendBridge {
  getAppState(): Promise<AppState>;
  pickFile(req: ModuleRequest): Promise<string | null>;
  pickFolder(): Promise<string | null>;
  checkFile(req: { module: Studio; path: string }): Promise<FileInfo>;
  requestImport(req: ImportRequest): Promise<ImportResult>;
  resolveImport(req: { requestId: string; replace: boolean }): Promise<ImportResult>;
  getFileInfo(req: { fileId: string }): Promise<FileInfo>;
  getFeatures(req: ModuleRequest): Promise<FeatureAvailability[]>;
  setFeature(req: { module: Studio; options: FeatureOptions }): Promise<Workspace>;
  generatePreview(req: PreviewRequest): Promise<JobStartResult>;
  getExportDefaults(req: ModuleRequest): Promise<ExportDefaults>;
  exportFile(req: ExportRequest): Promise<JobStartResult>;
  cancelJob(req: { jobId: string }): Promise<CancelResult>;
  extractVideoFrame(req: { fileId: string; frameIndex: number }): Promise<VideoFrame>;
  getAudioPeaks(req: AudioPeaksRequest): Promise<AudioPeaksResponse>;
  setTrimPause(req: { pauseId: string; kept: boolean }): Promise<Workspace>;
  listModels(): Promise<ModelInfo[]>;
  downloadModel(req: { modelId: ModelId }): Promise<DownloadStartResult>;
  downloadAllModels(): Promise<DownloadStartResult>;
  listHistory(req: ModuleRequest): Promise<HistoryList>;
  removeHistory(req: { id: string }): Promise<null>;
  clearHistory(): Promise<null>;
  openHistory(req: { id: string; target: "file" | "folder" }): Promise<null>;
  retryHistory(req: { id: string }): Promise<ImportResult>;
  getSettings(): Promise<Settings>;
  setSettings(req: SettingsPatch): Promise<Settings>;
  checkUpdate(): Promise<UpdateInfo>;
  getUpdateState(): Promise<UpdateRequired | null>;
  openUpdateDownload(): Promise<null>;
  quitApp(): Promise<null>;
  openLogsFolder(): Promise<null>;
  openUrl(req: { url: string }): Promise<null>;
  requestQuit(req: { confirmed: boolean }): Promise<QuitResult>;
  on<E extends BackendEventName>(event: E, handler: (payload: BackendEvents[E]) => void): Promise<() => void>;
}

/** Builds the bridge over a transport: one envelope, path rewriting and error records for every call. */
export function createBridge(transport: Transport): BackendBridge {
  const toUrl = (path: string) => transport.assetUrl(path);
  const bridge: Record<string, unknown> = {};
  for (const [method, [command, takesRequest]] of Object.entries(COMMANDS)) {
    bridge[method] = async (request?: unknown) => {
      const args = takesRequest && request !== undefined ? { request } : {};
      let answer: unknown;
      try {
        answer = await transport.invoke(command, args);
      } catch (failure) {
        throw normalizeError(failure);
      }
      return normalizePaths(answer, toUrl);
    };
  }
  bridge.on = (event: string, handler: (payload: unknown) => void) =>
    transport.listen(event, (payload) => handler(normalizePaths(payload, toUrl)));
  return bridge as unknown as BackendBridge;
}

import type { BackendBridge } from "../bridge/bridge";
import type {
  BackendEventName,
  BackendEvents,
  ExportRequest,
  FeatureAvailability,
  FeatureOptions,
  HistoryEntry,
  ImportConfirmation,
  JobProgress,
  JobStartResult,
  ModelId,
  SettingsPatch,
  Studio,
  Workspace,
} from "../bridge/contract";
import { STUDIOS } from "../bridge/contract";
import { isVideoNotOpen } from "../bridge/errors";
import { fileNameOf } from "../format/labels";
import { blockReason } from "./blockReason";
import type { Retry, StatePatch, StoreCore } from "./core";
import { activeElement, focusLater } from "./core";
import { HistoryActions } from "./historyActions";
import { Imports } from "./imports";
import { reduceJob } from "./jobRegister";
import { afterJobEnded, Notices } from "./notices";
import type { Banner, Dialog, NewToast, Screen, SettingsSection, StoreState, StudioView, ViewerSettings } from "./state";
import { initialState, initialViewer } from "./state";

type Listener = () => void;

/**
 * The application store: the last records of the back end, the interface's own state and every action
 * the screens call. Created once per page; the React provider hands it to every screen.
 */
export class AppStore {
  private state: StoreState = initialState();
  private listeners = new Set<Listener>();
  private screenFocus: Element | null = null;
  private playbackToggles: { video: (() => void) | null; audio: (() => void) | null } = { video: null, audio: null };
  private generation = 0;
  private tornDown = false;
  private unsubscribes: (() => void)[] = [];
  private lastFileKey = "";
  private lastHomeHistoryKey: string | null = null;
  private downloadAgain: Retry | null = null;

  private readonly core: StoreCore;
  private readonly notices: Notices;
  private readonly imports: Imports;
  private readonly historyActions: HistoryActions;

  constructor(private readonly bridge: BackendBridge) {
    this.core = { bridge, get: () => this.state, set: (patch) => this.set(patch) };
    this.notices = new Notices(this.core, this);
    this.imports = new Imports(this.core, this, this.notices);
    this.historyActions = new HistoryActions(this.core, this.notices, this.imports);
  }

  // ---- state plumbing ----

  getState = (): StoreState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: StatePatch): void {
    const next = { ...this.state, ...(typeof patch === "function" ? patch(this.state) : patch) };
    next.job = next.jobRegister.job;
    next.jobBusy = next.job !== null && next.job.state === "running";
    if (this.state.jobBusy && !next.jobBusy) next.toasts = afterJobEnded(next.toasts);
    this.state = next;
    for (const l of [...this.listeners]) l();
    this.afterChange();
  }

  /** Reloads that follow state: feature lists when files change, the shown home's history. */
  private afterChange(): void {
    const s = this.state;
    if (!s.ready) return;
    const fileKey = STUDIOS.map((st) => s.workspaces[st].file?.id ?? "").join("|");
    if (fileKey !== this.lastFileKey) {
      this.lastFileKey = fileKey;
      for (const st of STUDIOS) if (s.workspaces[st].file) void this.reloadFeatures(st);
    }
    const homeKey = s.screen === null && s.studioView[s.activeStudio] === "home" ? s.activeStudio : null;
    if (homeKey !== this.lastHomeHistoryKey) {
      this.lastHomeHistoryKey = homeKey;
      if (homeKey) void this.reloadHistory(homeKey);
    }
  }

  private applyJob(snapshot: JobProgress | null): void {
    this.set((s) => {
      const jobRegister = reduceJob(s.jobRegister, snapshot);
      const job = jobRegister.job;
      if (job && job.type === "export" && job.module) {
        const module = job.module;
        return { jobRegister, history: { ...s.history, [module]: { ...s.history[module], runningExport: job } } };
      }
      return { jobRegister };
    });
  }

  /** The open file each studio's viewer settings belong to (absent until the studio's first workspace). */
  private viewerFiles: Partial<Record<Studio, string | null>> = {};

  /**
   * Files a workspace under the studio it belongs to, whichever studio asked for it. Another file (a
   * new import, or none) starts the studio's viewer afresh in the same update that brings the file, so
   * its picture is laid out once; whether the workspace event or the import's answer comes first.
   */
  storeWorkspace(ws: Workspace): void {
    const file = ws.file?.id ?? null;
    const fresh = this.viewerFiles[ws.module] !== file;
    this.viewerFiles[ws.module] = file;
    this.set((s) => ({
      workspaces: { ...s.workspaces, [ws.module]: ws },
      ...(fresh ? { viewer: { ...s.viewer, [ws.module]: initialViewer() } } : {}),
    }));
  }

  private perStudio<K extends "studioView" | "viewer" | "fitZoom" | "retryNoteDismissed">(
    key: K,
    studio: Studio,
    value: StoreState[K][Studio],
  ): void {
    this.set((s) => ({ [key]: { ...s[key], [studio]: value } }) as Partial<StoreState>);
  }

  // ---- start-up and teardown ----

  private static readonly EVENTS: BackendEventName[] = [
    "job-progress",
    "job-finished",
    "job-failed",
    "workspace-changed",
    "models-changed",
    "history-changed",
    "settings-changed",
    "update-available",
    "update-required",
    "files-dropped",
    "quit-requested",
  ];

  async start(): Promise<void> {
    this.tornDown = false;
    const gen = ++this.generation;
    const current = () => !this.tornDown && gen === this.generation;
    try {
      for (const event of AppStore.EVENTS) {
        const unsubscribe = await this.bridge.on(event, (payload) => {
          if (current()) this.handleEvent(event, payload as never);
        });
        if (current()) this.unsubscribes.push(unsubscribe);
        else unsubscribe();
      }
      if (!current()) return;
      const app = await this.bridge.getAppState();
      if (!current()) return;
      for (const studio of STUDIOS) this.viewerFiles[studio] = app.workspaces[studio].file?.id ?? null;
      this.set({
        workspaces: app.workspaces,
        settings: app.settings,
        models: app.models,
        hardwareError: app.hardwareError,
        version: app.version,
        activeStudio: app.settings.lastStudio,
        studioView: { image: "home", video: "home", audio: "home" },
      });
      if (app.job) this.applyJob(app.job);
      const required = await this.bridge.getUpdateState();
      if (!current()) return;
      if (required) this.set({ updateRequired: required });
      if (app.hardwareError) {
        this.showError("image", app.hardwareError);
        this.showError("video", app.hardwareError);
      }
      if (typeof window !== "undefined") window.__corvelAppReady = true;
    } catch {
      // A failed start still shows the interface, with the initial state.
    } finally {
      if (current()) {
        this.set({ ready: true });
        void this.checkUpdate();
        void this.reloadHistory("image");
        void this.reloadHistory("video");
      }
    }
  }

  teardown(): void {
    this.tornDown = true;
    this.generation++;
    const unsubscribes = this.unsubscribes;
    this.unsubscribes = [];
    for (const u of unsubscribes) u();
  }

  // ---- events ----

  private handleEvent<E extends BackendEventName>(event: E, payload: BackendEvents[E]): void {
    switch (event) {
      case "job-progress":
        this.applyJob(payload as BackendEvents["job-progress"]);
        break;
      case "job-finished": {
        const p = payload as BackendEvents["job-finished"];
        this.applyJob(p.job);
        if (p.job.type === "preview" && p.job.state === "completed") this.set({ lastCompletedPreview: p.job });
        if (p.preview && p.job.module) {
          this.bridge.getAppState().then(
            (app) => this.set({ workspaces: app.workspaces }),
            () => {},
          );
        }
        if (p.export) {
          this.pushToast({ kind: "exported", module: p.export.module, entry: p.export });
          void this.reloadHistory(p.export.module);
        } else if (p.job.type === "export" && p.job.state !== "completed" && p.job.module) {
          void this.reloadHistory(p.job.module);
        }
        if (p.downloadedModels.length > 0) {
          this.bridge.listModels().then(
            (models) => this.set({ models }),
            () => {},
          );
        }
        break;
      }
      case "job-failed": {
        const p = payload as BackendEvents["job-failed"];
        this.applyJob(p.job);
        const retry = p.job.type === "download" ? this.retryDownload() : undefined;
        this.showError(p.job.module ?? this.state.activeStudio, p.error, retry);
        if (p.job.type === "export" && p.job.module) void this.reloadHistory(p.job.module);
        break;
      }
      case "workspace-changed": {
        const ws = payload as BackendEvents["workspace-changed"];
        this.storeWorkspace(ws);
        // Features belong to an open file: a closed one's list goes without asking for another.
        if (ws.file) void this.reloadFeatures(ws.module);
        else this.set((s) => ({ features: { ...s.features, [ws.module]: [] } }));
        break;
      }
      case "models-changed":
        this.set({ models: payload as BackendEvents["models-changed"] });
        break;
      case "history-changed":
        void this.reloadHistory((payload as BackendEvents["history-changed"]).module);
        break;
      case "settings-changed":
        this.set({ settings: payload as BackendEvents["settings-changed"] });
        break;
      case "update-available": {
        const info = payload as BackendEvents["update-available"];
        if (info.required !== false) break;
        this.set({ update: info, updateDismissed: false });
        this.bridge.getUpdateState().then(
          (required) => this.set({ updateRequired: required }),
          () => {},
        );
        break;
      }
      case "update-required":
        this.set({ updateRequired: payload as BackendEvents["update-required"] });
        break;
      case "files-dropped": {
        const { paths, notice } = payload as BackendEvents["files-dropped"];
        if (paths.length === 0) break;
        const target = this.state.screen !== null ? this.state.settings.lastStudio : this.state.activeStudio;
        if (notice || paths.length > 1) {
          this.pushToast({ kind: "multiDrop", count: paths.length, name: fileNameOf(paths[0]) });
        }
        void this.importPath(target, paths[0]);
        break;
      }
      case "quit-requested": {
        const q = payload as BackendEvents["quit-requested"];
        if (q.confirmationRequired && q.message) this.openDialog({ kind: "quit", message: q.message });
        break;
      }
    }
  }

  // ---- reloads ----

  reloadFeatures = async (studio: Studio): Promise<void> => {
    let features: FeatureAvailability[];
    try {
      features = await this.bridge.getFeatures({ module: studio });
    } catch {
      features = [];
    }
    this.set((s) => ({ features: { ...s.features, [studio]: features } }));
  };

  // ---- navigation ----

  openStudio = (studio: Studio): void => {
    const wasOpen = this.state.screen !== null;
    const focus = this.screenFocus;
    const patch: Partial<StoreState> = { activeStudio: studio, screen: null };
    const changed = studio !== this.state.settings.lastStudio;
    if (changed) patch.settings = { ...this.state.settings, lastStudio: studio };
    this.set(patch);
    if (wasOpen) {
      this.screenFocus = null;
      focusLater(focus);
    }
    if (changed) this.bridge.setSettings({ lastStudio: studio }).catch(() => {});
  };

  openScreen = (screen: Screen, focus?: Element | null, section?: SettingsSection): void => {
    this.screenFocus = focus ?? activeElement();
    this.set({ settingsSection: section ?? "general", screen });
  };

  setSettingsSection = (section: SettingsSection): void => this.set({ settingsSection: section });

  setStudioView = (studio: Studio, view: StudioView): void => this.perStudio("studioView", studio, view);

  goHome = (studio: Studio): void =>
    this.set((s) => ({ studioView: { ...s.studioView, [studio]: "home" }, activeStudio: studio, screen: null }));

  // ---- imports (the state machine lives in imports.ts) ----

  importFromPicker = (studio: Studio): Promise<void> => this.imports.importFromPicker(studio);
  importWorkspacePicker = (studio: Studio): Promise<void> => this.imports.importWorkspacePicker(studio);
  importPath = (studio: Studio, path: string): Promise<void> => this.imports.importPath(studio, path);
  resolveImport = (confirmation: ImportConfirmation, replace: boolean): Promise<void> =>
    this.imports.resolveImport(confirmation, replace);

  dismissRetryNote = (studio: Studio): void => this.perStudio("retryNoteDismissed", studio, true);

  // ---- studio work ----

  setFeature = async (studio: Studio, options: FeatureOptions): Promise<void> => {
    this.notices.endExportedNotice(studio);
    try {
      this.storeWorkspace(await this.bridge.setFeature({ module: studio, options }));
    } catch (e) {
      this.showError(studio, e);
    }
  };

  blockedFor(studio: Studio): string | null {
    const s = this.state;
    return blockReason(studio, s.workspaces[studio], s.features[studio]);
  }

  private takeJobStart(answer: JobStartResult): boolean {
    if (!answer.accepted) {
      this.notices.jobRunning(answer.message);
      return false;
    }
    this.applyJob(answer.job);
    return true;
  }

  /**
   * Starts the studio's preview. The video studio names the frame its picker shows: the workspace's own
   * frame lags behind the picker while picked frames are still being extracted, and the back end selects
   * the named frame before it makes the preview.
   */
  generatePreview = async (studio: Studio, frameIndex?: number): Promise<void> => {
    if (this.blockedFor(studio)) return;
    this.notices.endExportedNotice(studio);
    const request = studio === "video" && frameIndex !== undefined ? { module: studio, frameIndex } : { module: studio };
    try {
      if (this.takeJobStart(await this.bridge.generatePreview(request))) this.notices.removeBanners(studio);
    } catch (e) {
      this.showError(studio, e, () => void this.generatePreview(studio, frameIndex));
    }
  };

  exportFile = async (request: ExportRequest): Promise<void> => {
    if (this.blockedFor(request.module)) return;
    this.notices.endExportedNotice(request.module);
    try {
      if (this.takeJobStart(await this.bridge.exportFile(request))) this.closeDialog();
    } catch (e) {
      this.showError(request.module, e, () => void this.exportFile(request));
    }
  };

  /**
   * A frame of the studio's video; with `fileId`, only while that video is still the open one (a pick
   * made before the user replaced it is not a frame of the new one).
   */
  extractVideoFrame = async (studio: Studio, frameIndex: number, fileId?: string) => {
    const file = this.state.workspaces[studio].file;
    if (!file || file.module !== "video" || (fileId !== undefined && file.id !== fileId)) return null;
    try {
      const frame = await this.bridge.extractVideoFrame({ fileId: file.id, frameIndex });
      // A frame of a video that was closed meanwhile says nothing about the open one.
      if (this.state.workspaces[studio].file?.id !== frame.fileId) return frame;
      this.set((s) => ({
        workspaces: { ...s.workspaces, [studio]: { ...s.workspaces[studio], frameIndex: frame.frameIndex } },
      }));
      return frame;
    } catch (e) {
      // The user replaced or closed the video meanwhile: the answer may come before the page hears of
      // the new file, and it says nothing about the open one.
      if (!isVideoNotOpen(e) && this.state.workspaces[studio].file?.id === file.id) this.showError(studio, e);
      return null;
    }
  };

  registerVideoPlaybackToggle = (toggle: (() => void) | null): void => {
    this.playbackToggles.video = toggle;
  };
  toggleVideoPlayback = (): void => this.playbackToggles.video?.();
  registerAudioPlaybackToggle = (toggle: (() => void) | null): void => {
    this.playbackToggles.audio = toggle;
  };
  toggleAudioPlayback = (): void => this.playbackToggles.audio?.();

  setTrimPause = async (pauseId: string, kept: boolean): Promise<void> => {
    this.notices.endExportedNotice("audio");
    try {
      await this.bridge.setTrimPause({ pauseId, kept });
    } catch (e) {
      this.showError("audio", e);
    }
  };

  cancelJob = async (): Promise<void> => {
    const job = this.state.job;
    if (!job) return;
    try {
      await this.bridge.cancelJob({ jobId: job.jobId });
    } catch {
      // The job ends on its own, or the next event shows where it stands.
    }
  };

  /**
   * Starts a download. Downloads start only from here, so the one asked for last is the one a failed
   * download job was; `again` asks for it once more ("Try again" on its error). It is set before the
   * request goes out, because the job's failure can arrive before the answer that accepted it.
   */
  private async startDownload(start: () => Promise<Awaited<ReturnType<BackendBridge["downloadModel"]>>>, again: Retry) {
    const earlier = this.downloadAgain;
    this.downloadAgain = again;
    try {
      const answer = await start();
      if (!answer.accepted) {
        // Another job runs (perhaps an earlier download): its failure is still the earlier request's.
        this.downloadAgain = earlier;
        this.notices.jobRunning(answer.message);
      } else if (answer.job) this.applyJob(answer.job);
      else if ("models" in answer) this.set({ models: answer.models });
    } catch (e) {
      this.showError(this.state.activeStudio, e, again);
    }
  }

  downloadModel = (modelId: ModelId): Promise<void> => {
    const again = () => void this.downloadModel(modelId);
    return this.startDownload(() => this.bridge.downloadModel({ modelId }), again);
  };

  downloadAllModels = (): Promise<void> => {
    const again = () => void this.downloadAllModels();
    return this.startDownload(() => this.bridge.downloadAllModels(), again);
  };

  /** What "Try again" on a failed download does: the same download, or the models list to choose one. */
  private retryDownload(): Retry {
    return this.downloadAgain ?? (() => this.openScreen("settings", null, "models"));
  }

  // ---- dialogs, toasts, banners (notices.ts) ----

  openDialog = (dialog: Dialog, focus?: Element | null): boolean => this.notices.openDialog(dialog, focus);
  closeDialog = (): void => this.notices.closeDialog();
  pushToast = (toast: NewToast): void => this.notices.pushToast(toast);
  dismissToast = (id: string): void => this.notices.dismissToast(id);
  dismissBanner = (id: string): void => this.notices.dismissBanner(id);
  showError = (studio: Studio, error: unknown, retry?: Retry): void => this.notices.showError(studio, error, retry);
  bannersFor = (studio: Studio): Banner[] => this.notices.bannersFor(studio);

  setViewer = (studio: Studio, patch: Partial<ViewerSettings>): void =>
    this.set((s) => ({ viewer: { ...s.viewer, [studio]: { ...s.viewer[studio], ...patch } } }));

  resetViewer = (studio: Studio): void => this.perStudio("viewer", studio, initialViewer());

  setFitZoom = (studio: Studio, zoom: number): void => {
    if (this.state.fitZoom[studio] !== zoom) this.perStudio("fitZoom", studio, zoom);
  };

  // ---- history (historyActions.ts) ----

  reloadHistory = (studio: Studio): Promise<void> => this.historyActions.reloadHistory(studio);
  retryHistory = (entry: HistoryEntry): Promise<void> => this.historyActions.retryHistory(entry);
  removeHistory = (entry: HistoryEntry): Promise<void> => this.historyActions.removeHistory(entry);
  clearHistory = (): Promise<void> => this.historyActions.clearHistory();
  openHistoryTarget = (entry: HistoryEntry, target: "file" | "folder"): Promise<void> =>
    this.historyActions.openHistoryTarget(entry, target);
  markHistory = (id: string | null): void => this.historyActions.markHistory(id);
  runningExportFor = (studio: Studio): JobProgress | null => this.historyActions.runningExportFor(studio);

  // ---- settings, updates, system ----

  patchSettings = async (patch: SettingsPatch): Promise<void> => {
    this.set((s) => {
      const settings = { ...s.settings, exportFolders: { ...s.settings.exportFolders } };
      if (patch.exportFolders) Object.assign(settings.exportFolders, patch.exportFolders);
      if (patch.lastStudio) settings.lastStudio = patch.lastStudio;
      if (typeof patch.modelsCardDismissed === "boolean") settings.modelsCardDismissed = patch.modelsCardDismissed;
      return { settings };
    });
    try {
      this.set({ settings: await this.bridge.setSettings(patch) });
    } catch {
      // The local change stays; the next settings event corrects it.
    }
  };

  checkUpdate = async (): Promise<void> => {
    try {
      this.set({ updateRequired: await this.bridge.getUpdateState() });
    } catch {
      // Unchanged.
    }
    try {
      const info = await this.bridge.checkUpdate();
      if (info.required === false) this.set({ update: info, updateDismissed: false });
    } catch {
      // No answer: nothing to show.
    }
  };

  dismissUpdate = (): void => this.set({ updateDismissed: true });

  openUrl = async (url: string): Promise<void> => {
    await this.bridge.openUrl({ url }).catch(() => null);
  };

  openLogsFolder = async (): Promise<void> => {
    await this.bridge.openLogsFolder().catch(() => null);
  };

  requestQuit = async (confirmed: boolean): Promise<void> => {
    let answer;
    try {
      answer = await this.bridge.requestQuit({ confirmed });
    } catch {
      return;
    }
    if (answer.confirmationRequired && answer.message) this.openDialog({ kind: "quit", message: answer.message });
    else if (confirmed) this.closeDialog();
  };

  /** The forced-update screen's two buttons talk to the back end directly. */
  openUpdateDownload = (): Promise<unknown> => this.bridge.openUpdateDownload();
  quitApp = (): Promise<unknown> => this.bridge.quitApp();
  /** The folder pickers and the export dialog's defaults are read directly as well. */
  pickFolder = (): Promise<string | null> => this.bridge.pickFolder();
  getExportDefaults = (studio: Studio) => this.bridge.getExportDefaults({ module: studio });
  getAudioPeaks = (req: Parameters<BackendBridge["getAudioPeaks"]>[0]) => this.bridge.getAudioPeaks(req);
}

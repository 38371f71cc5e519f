import type {
  ErrorRecord,
  FeatureAvailability,
  HistoryEntry,
  HistoryList,
  ImportConfirmation,
  JobProgress,
  ModelInfo,
  Settings,
  Studio,
  UpdateInfo,
  UpdateRequired,
  Workspace,
  Workspaces,
} from "../bridge/contract";
import type { JobRegister } from "./jobRegister";
import { initialJobRegister } from "./jobRegister";

export type PerStudio<T> = Record<Studio, T>;

export type Screen = "settings";
export type SettingsSection = "general" | "models" | "about";
export type StudioView = "home" | "workspace";

export interface ViewerSettings {
  mode: "split" | "side";
  zoom: "fit" | number;
  pan: { x: number; y: number };
  divider: number;
}

export type Dialog =
  | { kind: "export"; module: Studio }
  | { kind: "confirmImport"; confirmation: ImportConfirmation }
  | { kind: "clearHistory" }
  | { kind: "quit"; message: string }
  | { kind: "licenses" };

export interface BannerAction {
  label: string;
  primary?: boolean;
  run: () => void;
}

export interface Banner {
  id: string;
  module: Studio;
  tone: "err";
  tag: "ERR";
  message: string;
  /** The error code. */
  detail: string;
  actions: BannerAction[];
  dismissible: boolean;
}

export type Toast =
  | { id: string; kind: "multiDrop"; count: number; name: string }
  | { id: string; kind: "exported"; module: Studio; entry: HistoryEntry }
  | { id: string; kind: "info"; headline: string; message: string; detail?: string };

/** A toast before the store has given it an id. */
export type NewToast = Toast extends infer T ? (T extends Toast ? Omit<T, "id"> & { id?: string } : never) : never;

export interface StoreState {
  ready: boolean;
  version: string;
  workspaces: Workspaces;
  features: PerStudio<FeatureAvailability[]>;
  history: PerStudio<HistoryList>;
  settings: Settings;
  models: ModelInfo[];
  jobRegister: JobRegister;
  /** The current job snapshot (the register's). */
  job: JobProgress | null;
  lastCompletedPreview: JobProgress | null;
  hardwareError: ErrorRecord | null;
  update: UpdateInfo | null;
  updateDismissed: boolean;
  updateRequired: UpdateRequired | null;
  activeStudio: Studio;
  screen: Screen | null;
  settingsSection: SettingsSection;
  studioView: PerStudio<StudioView>;
  viewer: PerStudio<ViewerSettings>;
  /**
   * The zoom at which each picture viewer last drew its picture at Fit (it depends on the viewer's
   * size): the zoom keys step from it.
   */
  fitZoom: PerStudio<number>;
  banners: Banner[];
  dialogs: Dialog[];
  toasts: Toast[];
  markedHistoryId: string | null;
  retryNoteDismissed: PerStudio<boolean>;
  /** True while a job snapshot is current and running. */
  jobBusy: boolean;
}

export const emptyWorkspace = (module: Studio): Workspace => ({
  module,
  file: null,
  options: { feature: "upscale", scale: 2 },
  preview: null,
  frameIndex: 0,
  previewOutdated: false,
  unsavedPreview: false,
  exportCompare: null,
  trimPauses: [],
});

export const initialViewer = (): ViewerSettings => ({ mode: "split", zoom: "fit", pan: { x: 0, y: 0 }, divider: 50 });

const perStudio = <T>(make: (studio: Studio) => T): PerStudio<T> => ({
  image: make("image"),
  video: make("video"),
  audio: make("audio"),
});

export function initialState(): StoreState {
  return {
    ready: false,
    version: "1.0.0",
    workspaces: perStudio(emptyWorkspace),
    features: perStudio(() => []),
    history: perStudio(() => ({ entries: [], runningExport: null })),
    settings: {
      exportFolders: { image: null, video: null, audio: null },
      // Shown until the back end names the real folders.
      exportFolderPaths: {
        image: "Pictures/Corvel Studio",
        video: "Movies/Corvel Studio",
        audio: "Music/Corvel Studio",
      },
      lastStudio: "image",
      modelsCardDismissed: false,
    },
    models: [],
    jobRegister: initialJobRegister,
    job: null,
    lastCompletedPreview: null,
    hardwareError: null,
    update: null,
    updateDismissed: false,
    updateRequired: null,
    activeStudio: "image",
    screen: null,
    settingsSection: "general",
    studioView: perStudio(() => "home" as StudioView),
    viewer: perStudio(initialViewer),
    fitZoom: perStudio(() => 100),
    banners: [],
    dialogs: [],
    toasts: [],
    markedHistoryId: null,
    retryNoteDismissed: perStudio(() => false),
    jobBusy: false,
  };
}

import type { Studio } from "../bridge/contract";
import type { StoreState } from "../store/state";
import type { AppStore } from "../store/store";
import { zoomInPps, zoomOutPps } from "../views/audio/timeline";
import { keyZoomIn, keyZoomOut } from "../views/studio/zoom";

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey?: boolean;
}

export type ShortcutAction =
  | { type: "import"; studio: Studio; openStudio: boolean; from: "home" | "workspace" }
  | { type: "export"; studio: Studio; openStudio: boolean }
  | { type: "studio"; studio: Studio }
  | { type: "playback"; medium: "video" | "audio" }
  | { type: "zoom"; studio: Studio; zoom: "fit" | number; toStart?: boolean };

const STUDIO_KEYS: Record<string, Studio> = { "1": "image", "2": "video", "3": "audio" };

/** A studio shows its workspace when that is its view and it has a file open. */
export const showsWorkspace = (s: StoreState, studio: Studio) =>
  s.studioView[studio] === "workspace" && s.workspaces[studio].file !== null;

const current = (zoom: "fit" | number, fit: number) => (zoom === "fit" ? fit : zoom);

/**
 * What a key press does, or null. Nothing works while a required update is shown, while a dialog is
 * open, or while the user types into a field.
 */
export function shortcutFor(e: KeyLike, s: StoreState, mac: boolean, fromEditable: boolean): ShortcutAction | null {
  if (s.updateRequired || s.dialogs.length > 0 || fromEditable) return null;
  const mod = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (mod) {
    const inSettings = s.screen === "settings";
    if (key === "o") {
      const studio = inSettings ? s.settings.lastStudio : s.activeStudio;
      return { type: "import", studio, openStudio: inSettings, from: showsWorkspace(s, studio) ? "workspace" : "home" };
    }
    if (key === "e") {
      const studio = inSettings ? s.settings.lastStudio : s.activeStudio;
      return showsWorkspace(s, studio) ? { type: "export", studio, openStudio: inSettings } : null;
    }
    if (key in STUDIO_KEYS) return { type: "studio", studio: STUDIO_KEYS[key] };
    return null;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  const studio = s.activeStudio;
  if (s.screen !== null || !showsWorkspace(s, studio)) return null;
  if (e.code === "Space") return studio === "image" ? null : { type: "playback", medium: studio };
  const zoom = s.viewer[studio].zoom;
  if (studio === "audio") {
    const drawn = current(zoom, s.fitZoom.audio);
    if (key === "+" || key === "=") return { type: "zoom", studio, zoom: zoomInPps(zoom, drawn) };
    if (key === "-") return { type: "zoom", studio, zoom: zoomOutPps(zoom, drawn) };
    if (key === "0") return { type: "zoom", studio, zoom: "fit", toStart: true };
    return null;
  }
  if (key === "+" || key === "=") return { type: "zoom", studio, zoom: keyZoomIn(zoom, s.fitZoom[studio]) };
  if (key === "-") return { type: "zoom", studio, zoom: keyZoomOut(zoom, s.fitZoom[studio]) };
  if (key === "0") return { type: "zoom", studio, zoom: "fit" };
  if (key === "1") return { type: "zoom", studio, zoom: 100 };
  return null;
}

export function runShortcut(action: ShortcutAction, store: AppStore): void {
  switch (action.type) {
    case "import":
      if (action.openStudio) store.openStudio(action.studio);
      if (action.from === "workspace") void store.importWorkspacePicker(action.studio);
      else void store.importFromPicker(action.studio);
      return;
    case "export":
      if (action.openStudio) store.openStudio(action.studio);
      store.openDialog({ kind: "export", module: action.studio });
      return;
    case "studio":
      store.openStudio(action.studio);
      return;
    case "playback":
      if (action.medium === "video") store.toggleVideoPlayback();
      else store.toggleAudioPlayback();
      return;
    case "zoom":
      store.setViewer(action.studio, action.toStart ? { zoom: action.zoom, pan: { x: 0, y: 0 } } : { zoom: action.zoom });
      return;
  }
}

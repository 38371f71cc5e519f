import type { Studio } from "../bridge/contract";
import type { AppStore } from "../store/store";

const VIDEO = /\.(mp4|mov)$/i;

/** The simulated path of a file dropped on the page (a browser gives names, not paths). */
export const droppedPath = (name: string) => (VIDEO.test(name) ? "/mock/Videos/" : "/mock/Pictures/") + name;

/** A drop on the page in preview mode: one file at a time, into the studio being looked at. */
export function handlePreviewDrop(store: AppStore, names: string[]): void {
  const s = store.getState();
  if (s.jobBusy || names.length === 0) return;
  const target: Studio = s.screen !== null ? s.settings.lastStudio : s.activeStudio;
  if (names.length > 1) store.pushToast({ kind: "multiDrop", count: names.length, name: names[0] });
  void store.importPath(target, droppedPath(names[0]));
}

/** Keeps the browser from opening dropped files and hands them to the store instead. */
export function installPageDrop(store: AppStore): () => void {
  const over = (e: DragEvent) => e.preventDefault();
  const drop = (e: DragEvent) => {
    e.preventDefault();
    const files = e.dataTransfer?.files;
    handlePreviewDrop(store, files ? Array.from(files, (f) => f.name) : []);
  };
  window.addEventListener("dragover", over);
  window.addEventListener("drop", drop);
  return () => {
    window.removeEventListener("dragover", over);
    window.removeEventListener("drop", drop);
  };
}

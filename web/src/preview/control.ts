import type { AppStore } from "../store/store";
import type { BrowserPreviewBackend } from "./BrowserPreviewBackend";
import { handlePreviewDrop } from "./drop";

/** The functions scripts call to set the simulated state (tests, demos). */
export function createMockControl(backend: BrowserPreviewBackend, store: AppStore) {
  return {
    reset: () => backend.reset(),
    received: (command?: string) => backend.received(command),
    clearReceived: () => backend.clearReceived(),
    injectNextJobError: (code?: Parameters<BrowserPreviewBackend["injectNextJobError"]>[0], message?: string) =>
      backend.injectNextJobError(code, message),
    setExportFolderFallback: (on?: boolean) => backend.setExportFolderFallback(on),
    setModelsDownloaded: (which?: Parameters<BrowserPreviewBackend["setModelsDownloaded"]>[0]) => backend.setModelsDownloaded(which),
    setJobSpeed: (ms: number) => backend.setJobSpeed(ms),
    setHistoryEntries: (...args: Parameters<BrowserPreviewBackend["setHistoryEntries"]>) => backend.setHistoryEntries(...args),
    simulateDroppedFile: (names: string | string[]) => handlePreviewDrop(store, Array.isArray(names) ? names : [names]),
    setFileDimensions: (width: number, height: number) => backend.setFileDimensions(width, height),
    setNextPickedFile: (path: string | null) => backend.setNextPickedFile(path),
    setNextPickedFolder: (path: string | null) => backend.setNextPickedFolder(path),
    setVideoPlaybackBlocked: (on?: boolean) => backend.setVideoPlaybackBlocked(on),
    setFolderUnavailable: (on?: boolean) => backend.setFolderUnavailable(on),
    setFileMissing: (idOrPath: string, missing?: boolean) => backend.setFileMissing(idOrPath, missing),
    setRunningJob: (job?: Parameters<BrowserPreviewBackend["setRunningJob"]>[0]) => backend.setRunningJob(job),
    seedStudioHomeDemo: () => backend.seedStudioHomeDemo(),
    emitFilesDropped: (paths: string[], notice?: string | null) => backend.emitFilesDropped(paths, notice ?? null),
    dismissModelsCard: () => backend.setModelsCard(true),
    showModelsCard: () => backend.setModelsCard(false),
    requestQuit: () => backend.requestWindowClose(),
    setForceUpdate: (update?: Parameters<BrowserPreviewBackend["setForceUpdate"]>[0]) => backend.setForceUpdate(update),
    completeRunningJob: () => backend.completeRunningJob(),
    setSoftUpdate: (version?: string | null) => backend.setSoftUpdate(version),
    setTestPlatform: (platform: "windows" | "macos" | null) => {
      if (platform) window.__corvelTestPlatform = platform;
      else delete window.__corvelTestPlatform;
    },
    quitAppCalls: () => backend.quitAppCalls,
  };
}

export type MockControl = ReturnType<typeof createMockControl>;

declare global {
  interface Window {
    __corvelMock?: MockControl;
  }
}

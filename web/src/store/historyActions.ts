// The history lists of the application store and what their rows can do.
import type { HistoryEntry, JobProgress, Studio } from "../bridge/contract";
import type { StoreCore } from "./core";
import type { Imports } from "./imports";
import type { Notices } from "./notices";

/** How long a row found through "See in history" stays marked. */
export const HISTORY_MARK_MS = 4000;

export class HistoryActions {
  private markTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly core: StoreCore,
    private readonly notices: Notices,
    private readonly imports: Imports,
  ) {}

  reloadHistory = async (studio: Studio): Promise<void> => {
    try {
      const list = await this.core.bridge.listHistory({ module: studio });
      this.core.set((s) => ({ history: { ...s.history, [studio]: list } }));
    } catch {
      // The list stays as it was.
    }
  };

  retryHistory = (entry: HistoryEntry): Promise<void> => {
    this.core.set({ activeStudio: entry.module, screen: null });
    return this.imports.settleAnswer(entry.module, () => this.core.bridge.retryHistory({ id: entry.id }));
  };

  removeHistory = async (entry: HistoryEntry): Promise<void> => {
    try {
      await this.core.bridge.removeHistory({ id: entry.id });
    } catch {
      return;
    }
    await this.reloadHistory(entry.module);
  };

  clearHistory = async (): Promise<void> => {
    this.notices.closeDialog();
    try {
      await this.core.bridge.clearHistory();
    } catch {
      return;
    }
    await Promise.all([this.reloadHistory("image"), this.reloadHistory("video")]);
  };

  openHistoryTarget = async (entry: HistoryEntry, target: "file" | "folder"): Promise<void> => {
    try {
      await this.core.bridge.openHistory({ id: entry.id, target });
    } catch (e) {
      this.notices.showError(entry.module, e);
      await this.reloadHistory(entry.module);
    }
  };

  /** Marks a row (the history scrolls to it) and clears the mark once it has been seen for a while. */
  markHistory = (id: string | null): void => {
    if (this.markTimer !== null) clearTimeout(this.markTimer);
    this.markTimer = null;
    this.core.set({ markedHistoryId: id });
    if (id === null) return;
    this.markTimer = setTimeout(() => {
      this.markTimer = null;
      if (this.core.get().markedHistoryId === id) this.core.set({ markedHistoryId: null });
    }, HISTORY_MARK_MS);
  };

  runningExportFor = (studio: Studio): JobProgress | null => {
    const job = this.core.get().job;
    return job && job.type === "export" && job.module === studio ? job : null;
  };
}

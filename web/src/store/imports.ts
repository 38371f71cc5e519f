// The import state machine of the application store: every way a file opens ends in `settle`.
import type { ImportConfirmation, ImportResult, Studio } from "../bridge/contract";
import type { Retry, StoreCore } from "./core";
import type { Notices } from "./notices";
import { wrongStudioOf } from "./notices";
import type { AppStore } from "./store";

/** The other studio that opens pictures: where a file that did not open here is tried next. */
const otherPictureStudio = (studio: Studio): Studio => (studio === "image" ? "video" : "image");

export class Imports {
  constructor(
    private readonly core: StoreCore,
    private readonly store: AppStore,
    private readonly notices: Notices,
  ) {}

  private async pick(studio: Studio): Promise<string | null> {
    try {
      return await this.core.bridge.pickFile({ module: studio });
    } catch {
      return null;
    }
  }

  importFromPicker = async (studio: Studio): Promise<void> => {
    const path = await this.pick(studio);
    if (path) await this.importPath(studio, path);
  };

  importWorkspacePicker = (studio: Studio): Promise<void> =>
    this.settleAnswer(studio, () => this.core.bridge.requestImport({ module: studio, origin: "workspacePicker" }));

  importPath = async (studio: Studio, path: string): Promise<void> => {
    let result: ImportResult;
    try {
      result = await this.core.bridge.requestImport({ module: studio, origin: "chosenFile", path });
    } catch (e) {
      this.notices.showError(studio, e, this.importRetry(studio, path, e));
      return;
    }
    await this.settle(studio, result);
  };

  resolveImport = (confirmation: ImportConfirmation, replace: boolean): Promise<void> => {
    this.notices.closeDialog();
    return this.settleAnswer(confirmation.module, () =>
      this.core.bridge.resolveImport({ requestId: confirmation.requestId, replace }),
    );
  };

  /** Asks the back end, then settles its answer; a failure becomes the studio's banner. */
  settleAnswer = async (studio: Studio, ask: () => Promise<ImportResult>): Promise<void> => {
    try {
      await this.settle(studio, await ask());
    } catch (e) {
      this.notices.showError(studio, e);
    }
  };

  /** Where a file that did not open is tried again: the studio the error names, else the other picture studio. */
  private importRetry(studio: Studio, path: string, error: unknown): Retry {
    const named = wrongStudioOf(error);
    if (named) {
      return () => {
        this.store.openStudio(named);
        void this.importPath(named, path);
      };
    }
    return () => {
      const target = otherPictureStudio(studio);
      this.core.set({ activeStudio: target, screen: null });
      void this.importPath(target, path);
    };
  }

  /** One state machine for every import answer, for the studio that asked. */
  private async settle(studio: Studio, result: ImportResult): Promise<void> {
    switch (result.status) {
      case "pickFile": {
        const path = await this.pick(studio);
        if (!path) return;
        let next: ImportResult;
        try {
          next = await this.core.bridge.requestImport({ module: studio, origin: "chosenFile", path });
        } catch (e) {
          this.notices.showError(studio, e);
          return;
        }
        await this.settle(studio, next);
        return;
      }
      case "confirmationRequired":
        this.notices.openDialog({ kind: "confirmImport", confirmation: result.confirmation });
        return;
      case "imported":
      case "home": {
        const opened = result.status === "imported";
        this.notices.endExportedNotice(studio);
        // Storing the workspace of the new file (or of none) also starts the viewer afresh.
        this.store.storeWorkspace(result.workspace);
        this.core.set((s) => ({
          studioView: { ...s.studioView, [studio]: opened ? "workspace" : "home" },
          activeStudio: studio,
          screen: null,
          ...(opened ? { retryNoteDismissed: { ...s.retryNoteDismissed, [studio]: false } } : {}),
        }));
        if (opened) {
          this.notices.removeBanners(studio);
          void this.store.reloadFeatures(studio);
        }
        return;
      }
      case "cancelled":
        this.store.storeWorkspace(result.workspace);
        return;
      case "blocked":
        this.notices.jobRunning(result.message);
        return;
    }
  }
}

// Dialogs, toasts and the studios' error banners of the application store.
import type { ErrorRecord, Studio } from "../bridge/contract";
import { sameOptions } from "../bridge/options";
import { studioTitle } from "../format/labels";
import { newId } from "../util/ids";
import type { StoreCore, Retry } from "./core";
import { activeElement, focusLater, hasCode } from "./core";
import type { Banner, BannerAction, Dialog, NewToast, Toast } from "./state";
import type { AppStore } from "./store";

/** The studio an error says the file belongs to ("wrongStudio:<studio>" in its detail), if any. */
export function wrongStudioOf(error: unknown): Studio | null {
  const detail = hasCode(error) && typeof error.detail === "string" ? error.detail : "";
  return detail.startsWith("wrongStudio:") ? (detail.slice(detail.indexOf(":") + 1) as Studio) : null;
}

const JOB_RUNNING = "JOB RUNNING";

/**
 * The toasts once no job runs any more: a refusal because another job was running has said all it
 * had to say, so only it goes. It may have come before the page heard of that job; it then stays
 * until the job ends.
 */
export const afterJobEnded = (toasts: Toast[]): Toast[] =>
  toasts.some((t) => t.kind === "info" && t.headline === JOB_RUNNING)
    ? toasts.filter((t) => !(t.kind === "info" && t.headline === JOB_RUNNING))
    : toasts;

export class Notices {
  private retries = new Map<string, Retry>();
  private dialogFocus: (Element | null)[] = [];

  constructor(
    private readonly core: StoreCore,
    private readonly store: AppStore,
  ) {}

  /** Pushes a dialog; an export dialog is refused while a job runs or the studio cannot export. */
  openDialog = (dialog: Dialog, focus?: Element | null): boolean => {
    const s = this.core.get();
    if (dialog.kind === "export" && (s.jobBusy || this.store.blockedFor(dialog.module))) return false;
    this.dialogFocus.push(focus ?? activeElement());
    this.core.set((s) => ({ dialogs: [...s.dialogs, dialog] }));
    return true;
  };

  closeDialog = (): void => {
    if (this.core.get().dialogs.length === 0) return;
    const focus = this.dialogFocus.pop();
    this.core.set((s) => ({ dialogs: s.dialogs.slice(0, -1) }));
    focusLater(focus);
  };

  pushToast = (toast: NewToast): void => {
    const full = { ...toast, id: toast.id ?? newId() } as Toast;
    this.core.set((s) => ({ toasts: [...s.toasts.filter((t) => t.kind !== full.kind), full] }));
  };

  dismissToast = (id: string): void => this.core.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));

  /** The "exported" notice of a studio has done its work once the user goes on in that studio. */
  endExportedNotice = (studio: Studio): void => {
    if (!this.core.get().toasts.some((t) => t.kind === "exported" && t.module === studio)) return;
    this.core.set((s) => ({ toasts: s.toasts.filter((t) => !(t.kind === "exported" && t.module === studio)) }));
  };

  /** The toast that tells a start was refused because another job runs. */
  jobRunning = (message: string): void => this.pushToast({ kind: "info", headline: JOB_RUNNING, message });

  dismissBanner = (id: string): void => {
    this.retries.delete(id);
    this.core.set((s) => ({ banners: s.banners.filter((b) => b.id !== id) }));
  };

  removeBanners = (studio: Studio): void => {
    for (const b of this.core.get().banners) if (b.module === studio) this.retries.delete(b.id);
    this.core.set((s) => ({ banners: s.banners.filter((b) => b.module !== studio) }));
  };

  bannersFor = (studio: Studio): Banner[] => this.core.get().banners.filter((b) => b.module === studio);

  /** Shows an error as the studio's banner, with the buttons its action and detail call for. */
  showError = (studio: Studio, error: unknown, retry?: Retry): void => {
    const record: ErrorRecord = hasCode(error)
      ? (error as ErrorRecord)
      : {
          code: "E_INTERNAL",
          message: "Something went wrong (code E_INTERNAL). Your file wasn’t changed.",
          action: "Open logs folder",
        };
    const id = newId();
    if (retry) this.retries.set(id, retry);
    const actions: BannerAction[] = [];
    const target = wrongStudioOf(record);
    if (target) {
      actions.push({
        label: `Open ${studioTitle(target)}`,
        primary: true,
        run: () => {
          const again = this.retries.get(id);
          this.dismissBanner(id);
          this.store.openStudio(target);
          again?.();
        },
      });
      actions.push({ label: "Choose another file", run: () => void this.store.importFromPicker(studio) });
    } else if (record.action) {
      const run = this.actionFor(studio, id, record.action);
      if (run) actions.push({ label: record.action, primary: true, run });
    }
    const banner: Banner = {
      id,
      module: studio,
      tone: "err",
      tag: "ERR",
      message: record.message,
      detail: record.code,
      actions,
      dismissible: record.code !== "E_GPU_UNSUPPORTED",
    };
    for (const b of this.core.get().banners) if (b.module === studio) this.retries.delete(b.id);
    this.core.set((s) => ({ banners: [...s.banners.filter((b) => b.module !== studio), banner] }));
  };

  private actionFor(studio: Studio, bannerId: string, action: string): (() => void) | null {
    const store = this.store;
    switch (action) {
      case "Choose another file":
        return () => void store.importFromPicker(studio);
      case "Download model":
      case "Download again":
        return () => {
          const s = this.core.get();
          const want = s.workspaces[studio].options;
          const entry = s.features[studio].find((f) => sameOptions(f.options, want));
          if (entry) void store.downloadModel(entry.modelId);
          else store.openScreen("settings", null, "models");
        };
      case "Choose another folder":
        return () => void this.openDialog({ kind: "export", module: studio });
      case "Open logs folder":
        return () => void store.openLogsFolder();
      case "Try again":
        return () => {
          const again = this.retries.get(bannerId);
          this.dismissBanner(bannerId);
          again?.();
        };
      default:
        return null;
    }
  }
}

import { describe, expect, it, vi } from "vitest";
import type { BackendBridge } from "../bridge/bridge";
import { COMMANDS } from "../bridge/bridge";
import type { AppState, FileInfo, HistoryEntry, ImportConfirmation, JobProgress, Studio, Workspace } from "../bridge/contract";
import { makeError } from "../bridge/errors";
import { HISTORY_MARK_MS } from "./historyActions";
import { emptyWorkspace, initialState } from "./state";
import { AppStore } from "./store";

type Answers = Partial<Record<keyof typeof COMMANDS, (req: never) => unknown>>;

function fakeBridge(answers: Answers = {}) {
  const log: string[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const bridge: Record<string, unknown> = {};
  for (const method of Object.keys(COMMANDS) as (keyof typeof COMMANDS)[]) {
    bridge[method] = async (req: never) => {
      log.push(method);
      const answer = answers[method];
      return answer ? answer(req) : null;
    };
  }
  bridge.on = async (event: string, handler: (p: unknown) => void) => {
    log.push(`on:${event}`);
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(handler);
    return () => handlers.get(event)!.delete(handler);
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const listeners = (event: string) => handlers.get(event)?.size ?? 0;
  return { bridge: bridge as unknown as BackendBridge, log, emit, listeners };
}

const s0 = initialState();
const appState = (patch: Partial<AppState> = {}): AppState => ({
  workspaces: s0.workspaces,
  settings: s0.settings,
  models: [],
  job: null,
  hardwareError: null,
  version: "0.9.2",
  ...patch,
});
const withFile = (module: Studio, id: string): Workspace => ({
  ...emptyWorkspace(module),
  file: { module, id, name: `${id}.x`, width: 10, height: 10, display: { url: "", width: 10, height: 10 } } as unknown as FileInfo,
});
const tick = () => new Promise((r) => setTimeout(r, 0));
const job = (jobId: string, state: JobProgress["state"], doneUnits = 0): JobProgress =>
  ({ jobId, type: "export", module: "image", feature: "upscale", state, percent: 0, doneUnits, totalUnits: 4, unit: "tiles" }) as JobProgress;

async function started(answers: Answers = {}) {
  const fake = fakeBridge({ getAppState: () => appState(), listHistory: () => ({ entries: [], runningExport: null }), ...answers });
  const store = new AppStore(fake.bridge);
  await store.start();
  await tick();
  return { store, ...fake };
}

describe("application store", () => {
  it("subscribes to every event before reading the application state, then marks the page ready", async () => {
    const { store, log } = await started();
    const first = log.indexOf("getAppState");
    expect(log.slice(0, first).filter((l) => l.startsWith("on:"))).toHaveLength(11);
    expect(log[first + 1]).toBe("getUpdateState");
    expect(store.getState().ready).toBe(true);
    expect(window.__corvelAppReady).toBe(true);
  });

  it("still becomes ready when the state cannot be read", async () => {
    const { store } = await started({
      getAppState: () => {
        throw makeError("E_INTERNAL", "model contract");
      },
    });
    expect(store.getState().ready).toBe(true);
    expect(store.getState().version).toBe("1.0.0");
  });

  it("shows a hardware error in the image and video studios only, without dismiss or action", async () => {
    const { store } = await started({ getAppState: () => appState({ hardwareError: makeError("E_GPU_UNSUPPORTED") }) });
    const banners = store.getState().banners;
    expect(banners.map((b) => b.module)).toEqual(["image", "video"]);
    expect(banners.every((b) => !b.dismissible && b.actions.length === 0)).toBe(true);
  });

  it("a remount drops the first mount's subscriptions", async () => {
    const fake = fakeBridge({ getAppState: () => appState() });
    const store = new AppStore(fake.bridge);
    const first = store.start();
    store.teardown();
    await first;
    await store.start();
    expect(fake.listeners("job-progress")).toBe(1);
  });

  it("files a workspace under its own studio, whichever studio asked", async () => {
    const audio = withFile("audio", "rec");
    const image = withFile("image", "pic");
    const { store } = await started({
      getAppState: () => appState({ workspaces: { ...s0.workspaces, audio } }),
      resolveImport: () => ({ status: "cancelled", workspace: image }),
    });
    const confirmation: ImportConfirmation = { requestId: "gone", module: "audio", kind: "replaceWithFile", fileName: "b.wav", message: "?" };
    await store.resolveImport(confirmation, true);
    expect(store.getState().workspaces.audio.file?.id).toBe("rec");
    expect(store.getState().workspaces.image.file?.id).toBe("pic");
  });

  it("asks no feature list for a studio whose file was closed: Open another, then Replace", async () => {
    const asked: Studio[] = [];
    const confirmation: ImportConfirmation = { requestId: "q", module: "image", kind: "discardToHome", fileName: null, message: "?" };
    const { store, emit } = await started({
      getAppState: () => appState({ workspaces: { ...s0.workspaces, image: withFile("image", "pic") } }),
      getFeatures: (req: { module: Studio }) => {
        asked.push(req.module);
        return [{ options: { feature: "upscale", scale: 2 } }];
      },
      requestImport: () => ({ status: "confirmationRequired", confirmation }),
      // The back end closes the file and announces the empty workspace before it answers.
      resolveImport: () => {
        emit("workspace-changed", emptyWorkspace("image"));
        return { status: "home", workspace: emptyWorkspace("image") };
      },
    });
    expect(asked).toEqual(["image"]);
    expect(store.getState().features.image).toHaveLength(1);
    await store.importWorkspacePicker("image");
    expect(store.getState().dialogs).toEqual([{ kind: "confirmImport", confirmation }]);
    await store.resolveImport(confirmation, true);
    await tick();
    expect(asked).toEqual(["image"]);
    expect(store.getState().features.image).toEqual([]);
    expect(store.getState().studioView.image).toBe("home");
  });

  it("offers the studio a wrong-studio error names, and imports the same path there", async () => {
    const asked: [Studio, string][] = [];
    const { store } = await started({
      requestImport: (req: { module: Studio; path: string }) => {
        asked.push([req.module, req.path]);
        if (req.module === "image") throw { ...makeError("E_UNSUPPORTED_FORMAT", "wrongStudio:video"), message: "This is a video. Open it in Video Studio." };
        return { status: "imported", workspace: withFile("video", "clip") };
      },
    });
    await store.importPath("image", "/m/clip.mp4");
    const banner = store.bannersFor("image")[0];
    expect(banner.actions.map((a) => [a.label, Boolean(a.primary)])).toEqual([
      ["Open Video Studio", true],
      ["Choose another file", false],
    ]);
    banner.actions[0].run();
    await tick();
    expect(asked).toEqual([
      ["image", "/m/clip.mp4"],
      ["video", "/m/clip.mp4"],
    ]);
    const s = store.getState();
    expect([s.activeStudio, s.studioView.video, s.banners.length]).toEqual(["video", "workspace", 0]);
  });

  it("starts the viewer afresh when a new file's workspace arrives, and the import's later answer keeps the centred pan", async () => {
    const { store, emit } = await started({
      getAppState: () => appState({ workspaces: { ...s0.workspaces, image: withFile("image", "old") } }),
      // The back end announces the new workspace before it answers.
      requestImport: () => {
        emit("workspace-changed", withFile("image", "new"));
        store.setViewer("image", { pan: { x: 120, y: 40 } });
        return { status: "imported", workspace: withFile("image", "new") };
      },
    });
    store.setViewer("image", { zoom: 200, pan: { x: 5, y: 5 }, mode: "side" });
    emit("workspace-changed", { ...withFile("image", "old"), options: { feature: "denoise", strength: "full" } });
    expect(store.getState().viewer.image.zoom).toBe(200);
    let atEvent: unknown = null;
    const unsubscribe = store.subscribe(() => {
      const s = store.getState();
      if (!atEvent && s.workspaces.image.file?.id === "new") atEvent = s.viewer.image;
    });
    await store.importPath("image", "/m/new.png");
    unsubscribe();
    expect(atEvent).toEqual({ mode: "split", zoom: "fit", pan: { x: 0, y: 0 }, divider: 50 });
    expect(store.getState().viewer.image).toEqual({ mode: "split", zoom: "fit", pan: { x: 120, y: 40 }, divider: 50 });
  });

  it("a drop of three files names the first, imports only it, and goes to the last studio from settings", async () => {
    const asked: [Studio, string][] = [];
    const { store, emit } = await started({
      requestImport: (req: { module: Studio; path: string }) => {
        asked.push([req.module, req.path]);
        return { status: "blocked", message: "Another job is running." };
      },
    });
    store.openScreen("settings");
    store.getState().settings.lastStudio = "audio";
    emit("files-dropped", { paths: ["/a/one.wav", "C:\\b\\two.wav", "/c/three.wav"], notice: null });
    await tick();
    expect(asked).toEqual([["audio", "/a/one.wav"]]);
    const kinds = store.getState().toasts.map((t) => (t.kind === "multiDrop" ? `${t.count} ${t.name}` : t.kind));
    expect(kinds).toEqual(["3 one.wav", "info"]);
  });

  describe("the note that a job is running", () => {
    const blocked = () => ({ status: "blocked", message: "Another job is running." });
    const preview = (state: JobProgress["state"]) => ({ ...job("p", state), type: "preview", module: "video" }) as JobProgress;
    const notes = (store: AppStore) => store.getState().toasts.map((t) => (t.kind === "info" ? t.message : t.kind));

    it.each<[string, (emit: (event: string, payload: unknown) => void) => void]>([
      ["completes", (emit) => emit("job-finished", { job: preview("completed"), preview: null, export: null, downloadedModels: [] })],
      ["is cancelled", (emit) => emit("job-finished", { job: preview("cancelled"), preview: null, export: null, downloadedModels: [] })],
      ["fails", (emit) => emit("job-failed", { job: preview("failed"), error: makeError("E_INFERENCE_FAILED") })],
    ])("after a drop goes when the job %s, and the other notes stay", async (_end, end) => {
      const { store, emit } = await started({ requestImport: blocked });
      store.pushToast({ kind: "exported", module: "image", entry: { id: "h1", module: "image" } as HistoryEntry });
      emit("job-progress", preview("running"));
      emit("files-dropped", { paths: ["/m/a.mp4", "/m/b.mp4"], notice: "Corvel Studio opens one file at a time." });
      await tick();
      expect(notes(store)).toEqual(["exported", "multiDrop", "Another job is running."]);
      emit("job-progress", { ...preview("running"), doneUnits: 1 });
      expect(notes(store)).toEqual(["exported", "multiDrop", "Another job is running."]);
      end(emit);
      await tick();
      expect(store.getState().jobBusy).toBe(false);
      expect(notes(store)).toEqual(["exported", "multiDrop"]);
    });

    it("refused before the page heard of the job stays while that job runs and goes when it ends", async () => {
      const { store, emit } = await started({ downloadModel: () => ({ accepted: false, message: "Another job is running." }) });
      await store.downloadModel("denoise");
      expect(notes(store)).toEqual(["Another job is running."]);
      emit("job-progress", preview("running"));
      expect(notes(store)).toEqual(["Another job is running."]);
      emit("job-finished", { job: preview("completed"), preview: null, export: null, downloadedModels: [] });
      expect(notes(store)).toEqual([]);
    });
  });

  it("follows a job to its end: late progress is ignored, the export is toasted and the history reloaded", async () => {
    const { store, emit, log } = await started();
    emit("job-progress", job("j", "running", 2));
    expect(store.getState().jobBusy).toBe(true);
    expect(store.getState().history.image.runningExport?.jobId).toBe("j");
    const entry = { id: "h1", module: "image", exportName: "a_upscale-2x.png" };
    const before = log.filter((l) => l === "listHistory").length;
    emit("job-finished", { job: job("j", "completed", 4), preview: null, export: entry, downloadedModels: [] });
    emit("job-progress", job("j", "running", 3));
    await tick();
    const s = store.getState();
    expect(s.job).toBeNull();
    expect(s.toasts.map((t) => t.kind)).toEqual(["exported"]);
    expect(log.filter((l) => l === "listHistory").length).toBeGreaterThan(before);
  });

  it("a failed job shows its error in its studio and a second toast of a kind replaces the first", async () => {
    const { store, emit } = await started();
    emit("job-failed", { job: { ...job("j", "failed"), module: "video" }, error: makeError("E_INFERENCE_FAILED") });
    expect(store.bannersFor("video")[0]).toMatchObject({ message: "AI processing failed. Your file wasn't changed.", detail: "E_INFERENCE_FAILED" });
    store.pushToast({ kind: "info", headline: "A", message: "1" });
    store.pushToast({ kind: "info", headline: "B", message: "2" });
    expect(store.getState().toasts.map((t) => (t.kind === "info" ? t.headline : ""))).toEqual(["B"]);
  });

  it("refuses the export dialog while a job runs", async () => {
    const { store, emit } = await started({ getAppState: () => appState({ workspaces: { ...s0.workspaces, image: withFile("image", "p") } }) });
    emit("job-progress", job("j", "running"));
    expect(store.openDialog({ kind: "export", module: "image" })).toBe(false);
    expect(store.openDialog({ kind: "licenses" })).toBe(true);
  });

  it("keeps a row marked by See in history long enough to be seen, then clears it", async () => {
    const { store } = await started();
    vi.useFakeTimers();
    try {
      store.markHistory("a");
      vi.advanceTimersByTime(HISTORY_MARK_MS / 2);
      expect(store.getState().markedHistoryId).toBe("a");
      // A second mark starts its own time; the first one's timer must not clear it early.
      store.markHistory("b");
      vi.advanceTimersByTime(HISTORY_MARK_MS - 1);
      expect(store.getState().markedHistoryId).toBe("b");
      vi.advanceTimersByTime(1);
      expect(store.getState().markedHistoryId).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["one model", (store: AppStore) => store.downloadModel("denoise"), "downloadModel", [{ modelId: "denoise" }]],
    ["every model", (store: AppStore) => store.downloadAllModels(), "downloadAllModels", [undefined]],
  ] as const)("Try again on a failed download of %s starts that download again", async (_case, start, method, request) => {
    const requests: unknown[] = [];
    const download = (jobId: string, state: JobProgress["state"]) =>
      ({ jobId, type: "download", module: null, feature: null, state, percent: 10, doneUnits: 1, totalUnits: 10, unit: "bytes" }) as JobProgress;
    let n = 0;
    const accept = (req: unknown) => {
      requests.push(req);
      return { accepted: true, job: download(`d${++n}`, "running") };
    };
    const { store, emit, log } = await started({ [method]: accept });
    await start(store);
    emit("job-failed", { job: download("d1", "failed"), error: makeError("E_NETWORK") });
    const studio = store.getState().activeStudio;
    const [banner] = store.bannersFor(studio);
    expect(banner.message).toBe("Can't reach Corvel Studio. Check your connection.");
    banner.actions.find((a) => a.label === "Try again")!.run();
    await tick();
    expect(store.bannersFor(studio)).toEqual([]);
    expect(log.filter((m) => m === method)).toHaveLength(2);
    expect(requests).toEqual([...request, ...request]);
    expect(store.getState().job?.jobId).toBe("d2");
  });
});

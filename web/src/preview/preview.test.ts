import { describe, expect, it } from "vitest";
import type { AppState, FeatureOptions, HistoryList, ImportResult, JobFinished } from "../bridge/contract";
import { optionsLabel } from "../format/labels";
import { createBridge } from "../bridge/bridge";
import fixture from "../bridge/fixtures/backend-records.json";
import { AppStore } from "../store/store";
import { BrowserPreviewBackend } from "./BrowserPreviewBackend";
import { frameCaption } from "./media";

const history = async (b: BrowserPreviewBackend) => (await b.invoke("list_history", { request: { module: "image" } })) as HistoryList;
const label = (options: Record<string, unknown>) => optionsLabel(options as unknown as FeatureOptions);

describe("preview mode tells the truth about itself", () => {
  it("numbers generated frames as the frame picker does", () => {
    expect(frameCaption(0, 360)).toBe("frame 0 / 359");
    expect(frameCaption(359, 360)).toBe("frame 359 / 359");
    expect(frameCaption(0, 1)).toBe("frame 0 / 0");
  });

  it("labels the demo's denoise exports as denoise, at the size a denoise keeps", async () => {
    const b = new BrowserPreviewBackend();
    await b.seedStudioHomeDemo();
    const byName = new Map((await history(b)).entries.map((e) => [e.exportName, e]));
    expect(label(byName.get("portrait_denoise.jpg")!.options)).toBe("Denoise");
    expect(byName.get("portrait_denoise.jpg")!.outputWidth).toBe(1200);
    expect(label(byName.get("harbour-at-dusk_upscale-2x.jpg")!.options)).toBe("Upscale 2×");
    expect(byName.get("harbour-at-dusk_upscale-2x.jpg")!.outputWidth).toBe(2400);
  });

  it("records a held export of another feature with that feature's options", async () => {
    const b = new BrowserPreviewBackend();
    await b.seedStudioHomeDemo();
    b.setRunningJob({ type: "export", module: "image", feature: "denoise" });
    b.completeRunningJob();
    const [newest] = (await history(b)).entries;
    expect(newest.feature).toBe("denoise");
    expect(label(newest.options)).toBe("Denoise");
  });

  it("previews the video frame a preview request names, selecting it first as the program does", async () => {
    const b = new BrowserPreviewBackend();
    b.setModelsDownloaded();
    b.setJobSpeed(1);
    const opened = (await b.invoke("request_import", { request: { module: "video", origin: "chosenFile", path: "/m/clip.mp4" } })) as ImportResult;
    expect(opened.status).toBe("imported");
    const finished = new Promise<JobFinished>((resolve) => b.listen("job-finished", (p) => resolve(p as JobFinished)));
    await b.invoke("generate_preview", { request: { module: "video", frameIndex: 42 } });
    expect((await finished).preview?.frameIndex).toBe(42);
    const state = (await b.invoke("get_app_state", {})) as AppState;
    expect(state.workspaces.video.frameIndex).toBe(42);
    expect(state.workspaces.video.preview?.frameIndex).toBe(42);
  });

  it("refuses a video dropped while a preview runs with the program's note, which goes when the job ends", async () => {
    const b = new BrowserPreviewBackend();
    const store = new AppStore(createBridge(b));
    await store.start();
    await store.importPath("video", "/mock/Movies/city-walk.mp4");
    b.setRunningJob({ type: "preview", module: "video" });
    b.emitFilesDropped(["/mock/Movies/harbour.mp4"]);
    await new Promise((r) => setTimeout(r, 0));
    const notes = () => store.getState().toasts.map((t) => (t.kind === "info" ? `${t.headline}: ${t.message}` : t.kind));
    expect(notes()).toEqual(["JOB RUNNING: Another job is running."]);
    expect(store.getState().workspaces.video.file?.name).toBe("city-walk.mp4");
    b.completeRunningJob();
    expect(store.getState().jobBusy).toBe(false);
    expect(notes()).toEqual([]);
    store.teardown();
  });

  it("answers the waveform of a recording the user has replaced as the program does", async () => {
    const b = new BrowserPreviewBackend();
    const open = async (path: string) =>
      ((await b.invoke("request_import", { request: { module: "audio", origin: "chosenFile", path } })) as ImportResult & { workspace: { file: { id: string } } }).workspace.file.id;
    const first = await open("/m/talk.wav");
    await open("/m/interview.wav");
    const gone = (fixture as { name: string; json: string }[]).find((c) => c.name === "recording no longer open")!.json;
    await expect(b.invoke("get_audio_peaks", { request: { fileId: first, lane: "source", startSec: 0, endSec: 1, buckets: 8 } })).rejects.toEqual(JSON.parse(gone));
  });

  const refusal = async (studio: string, path: string) => {
    const b = new BrowserPreviewBackend();
    try {
      await b.invoke("request_import", { request: { module: studio, origin: "chosenFile", path } });
    } catch (e) {
      const { code, message, action, detail } = e as Record<string, unknown>;
      return { code, message, action, detail: detail ?? null };
    }
    return null;
  };

  it.each([
    // The image and video studios refuse another studio's file with their own format message.
    ["image", "/m/talk.wav", "This file type isn't supported. Use JPEG, PNG or WebP.", "Choose another file", null],
    ["image", "/m/clip.mp4", "This file type isn't supported. Use JPEG, PNG or WebP.", "Choose another file", null],
    ["video", "/m/talk.mp3", "This file type isn't supported. Use MP4 or MOV.", "Choose another file", null],
    ["video", "/m/beach.png", "This file type isn't supported. Use MP4 or MOV.", "Choose another file", null],
    // Only the audio studio names the studio the file belongs to.
    ["audio", "/m/beach.jpg", "This is an image. Open it in Image Studio.", "Open Image Studio", "wrongStudio:image"],
    ["audio", "/m/clip.mov", "This is a video. Open it in Video Studio.", "Open Video Studio", "wrongStudio:video"],
    ["audio", "/m/notes.txt", "This file type isn't supported. Use WAV, MP3, M4A or FLAC.", "Choose another file", null],
  ])("answers an import into the %s studio of %s as the program does", async (studio, path, message, action, detail) => {
    expect(await refusal(studio, path)).toEqual({ code: "E_UNSUPPORTED_FORMAT", message, action, detail });
  });
});

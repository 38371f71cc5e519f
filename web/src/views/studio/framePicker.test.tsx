import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AppState, FeatureAvailability, JobProgress, Preview, VideoFileInfo, VideoFrame, Workspace } from "../../bridge/contract";
import fixture from "../../bridge/fixtures/backend-records.json";
import { formatTimecode } from "../../format/labels";
import { emptyWorkspace, initialState } from "../../store/state";
import { useStore } from "../../store/StoreProvider";
import { renderWithStore, storeWith } from "../../test-support/store";
import { StudioView } from "../StudioView";

const video: VideoFileInfo = {
  id: "v1",
  path: "/m/walk.mp4",
  name: "walk.mp4",
  width: 640,
  height: 360,
  sizeBytes: 1000,
  display: { url: "", width: 640, height: 360 },
  module: "video",
  format: "mp4",
  fps: 30,
  fpsNumerator: 30,
  fpsDenominator: 1,
  durationSeconds: 12,
  frameCount: 360,
  videoCodec: "h264",
  audio: "none",
  audioTracks: 0,
  subtitleTracks: 0,
  trackNotice: null,
  processingNotice: null,
  playbackUrl: null,
};

const previewAt = (frameIndex: number): Preview => ({
  id: "p1",
  fileId: "v1",
  options: { feature: "upscale", scale: 2 },
  frameIndex,
  original: { url: "", width: 640, height: 360 },
  enhanced: { url: "", width: 1280, height: 720 },
  createdAt: "2026-01-01T00:00:00Z",
  exported: false,
});

/** The studio as the frame shows it: once the store holds the open file. */
function OpenVideoStudio() {
  const { state } = useStore();
  return state.workspaces.video.file ? <StudioView studio="video" /> : null;
}

/**
 * A video studio whose frame extractions wait until the test answers them, in any order; `answers`
 * stand for the back end's other commands.
 */
async function slowVideoStudio(ws: Partial<Workspace>, file: VideoFileInfo = video, answers: Record<string, unknown> = {}) {
  const pending: { index: number; answer(): void }[] = [];
  const requests: number[] = [];
  const store = storeWith(
    { workspaces: { image: emptyWorkspace("image"), audio: emptyWorkspace("audio"), video: { ...emptyWorkspace("video"), file, ...ws } } },
    {
      getFeatures: [],
      extractVideoFrame: ({ frameIndex }: { frameIndex: number }) => {
        requests.push(frameIndex);
        return new Promise<VideoFrame>((resolve) =>
          pending.push({
            index: frameIndex,
            answer: () =>
              resolve({
                fileId: "v1",
                frameIndex,
                timeSeconds: frameIndex / 30,
                timecode: formatTimecode(frameIndex / 30),
                display: { url: `frame-${frameIndex}.png`, width: 640, height: 360 },
                matchingPreview: null,
              }),
          }),
        );
      },
      ...answers,
    },
  );
  await renderWithStore(store, <OpenVideoStudio />);
  const answer = async (index: number) => {
    const at = pending.findIndex((p) => p.index === index);
    expect(at, `a request for frame ${index} is waiting`).toBeGreaterThanOrEqual(0);
    const [p] = pending.splice(at, 1);
    await act(async () => {
      p.answer();
      await new Promise((r) => setTimeout(r, 0));
    });
  };
  const picker = () => within(screen.getByRole("region", { name: "Frame picker" }));
  return { store, requests, pending, answer, picker };
}

const sourceStamp = () => document.querySelector(".ty-stamp--left")?.textContent;

describe("video frame picker with slow frame extraction", () => {
  it("moves one frame per Next frame click although no answer has arrived yet", async () => {
    const s = await slowVideoStudio({ frameIndex: 10 });
    await s.answer(10);
    for (let i = 0; i < 3; i++) fireEvent.click(s.picker().getByRole("button", { name: "Next frame" }));
    expect(s.picker().getByText("Frame 13 / 359")).toBeTruthy();
    await s.answer(11);
    await s.answer(13);
    expect(s.requests).toEqual([10, 11, 13]);
    expect(s.store.getState().workspaces.video.frameIndex).toBe(13);
    expect(s.picker().getByText("Frame 13 / 359")).toBeTruthy();
    expect(sourceStamp()).toBe(`Source · ${formatTimecode(13 / 30)}`);
  });

  it("keeps the picture, the picker and the preview on the last picked frame when answers would cross", async () => {
    const s = await slowVideoStudio({ frameIndex: 0, preview: previewAt(107) });
    await s.answer(0);
    const scrub = s.picker().getByRole("slider", { name: "Scrub video frames" });
    fireEvent.change(scrub, { target: { value: "154" } });
    fireEvent.change(scrub, { target: { value: "107" } });
    // The back end answers the newest request first whenever two are on their way.
    while (s.pending.length > 0) await s.answer(s.pending[s.pending.length - 1].index);
    expect(s.requests).toEqual([0, 154, 107]);
    expect(s.store.getState().workspaces.video.frameIndex).toBe(107);
    expect(s.picker().getByText("Frame 107 / 359")).toBeTruthy();
    expect(s.picker().getByText(`Preview frame at ${formatTimecode(107 / 30)}`)).toBeTruthy();
    expect(sourceStamp()).toBe("Original");
  });

  it("shows no comparison while the picked frame's picture is still on its way", async () => {
    const s = await slowVideoStudio({ frameIndex: 107, preview: previewAt(107) });
    await s.answer(107);
    expect(sourceStamp()).toBe("Original");
    fireEvent.click(s.picker().getByRole("button", { name: "Next frame" }));
    expect(sourceStamp()).toBe(`Source · ${formatTimecode(107 / 30)}`);
    fireEvent.click(s.picker().getByRole("button", { name: "Previous frame" }));
    await s.answer(108);
    await s.answer(107);
    expect(s.requests).toEqual([107, 108, 107]);
    expect(sourceStamp()).toBe("Original");
  });
});

describe("video frame picker when the user replaces the video while frames are on their way", () => {
  // What the back end answers for a frame of a video that is no longer open.
  const gone = JSON.parse((fixture as { name: string; json: string }[]).find((c) => c.name === "video no longer open")!.json);
  const second: VideoFileInfo = { ...video, id: "v2", path: "/m/run.mp4", name: "run.mp4", durationSeconds: 4, frameCount: 120 };
  const frameOf = (fileId: string, frameIndex: number): VideoFrame => ({
    fileId,
    frameIndex,
    timeSeconds: frameIndex / 30,
    timecode: formatTimecode(frameIndex / 30),
    display: { url: `${fileId}-frame-${frameIndex}.png`, width: 640, height: 360 },
    matchingPreview: null,
  });

  // The answer about the old video comes before the page hears of the new one, or at the same moment.
  for (const together of [false, true]) {
    it(`drops the answers about the old video and opens the new one as usual (${together ? "same moment" : "answer first"})`, async () => {
      const handlers = new Map<string, (payload: unknown) => void>();
      const asked: { fileId: string; frameIndex: number; done: boolean; settle(): void }[] = [];
      let open = "v1";
      const s = await slowVideoStudio({ frameIndex: 10 }, video, {
        on: (event: string, handler: (payload: unknown) => void) => {
          handlers.set(event, handler);
          return () => {};
        },
        extractVideoFrame: ({ fileId, frameIndex }: { fileId: string; frameIndex: number }) =>
          new Promise<VideoFrame>((resolve, reject) =>
            asked.push({ fileId, frameIndex, done: false, settle: () => (fileId === open ? resolve(frameOf(fileId, frameIndex)) : reject(gone)) }),
          ),
      });
      // The back end answers the oldest request still waiting, after `also` has happened.
      const settle = async (also: () => void = () => {}) => {
        await act(async () => {
          also();
          const next = asked.find((a) => !a.done)!;
          next.done = true;
          next.settle();
          await new Promise((r) => setTimeout(r, 0));
        });
      };
      await settle();
      for (let i = 0; i < 3; i++) fireEvent.click(s.picker().getByRole("button", { name: "Next frame" }));
      // The user answers Replace: the back end opens the new video, then tells the page.
      open = "v2";
      const announce = () => handlers.get("workspace-changed")!({ ...emptyWorkspace("video"), file: second, frameIndex: 0 });
      if (together) {
        await settle(announce);
      } else {
        await settle();
        await act(async () => announce());
      }
      while (asked.some((a) => !a.done)) await settle();

      expect(s.store.getState().banners).toEqual([]);
      expect(screen.queryAllByRole("alert")).toEqual([]);
      // Nothing is asked of the new video but its own frame.
      expect(asked.filter((a) => a.fileId === "v2").map((a) => a.frameIndex)).toEqual([0]);
      expect(s.picker().getByText("Frame 0 / 119")).toBeTruthy();
      expect(sourceStamp()).toBe(`Source · ${formatTimecode(0)}`);
      fireEvent.click(s.picker().getByRole("button", { name: "Next frame" }));
      await settle();
      expect(s.picker().getByText("Frame 1 / 119")).toBeTruthy();
      expect(s.store.getState().workspaces.video.frameIndex).toBe(1);
      expect(s.store.getState().workspaces.video.file?.id).toBe("v2");
    });
  }
});

const upscale2x: FeatureAvailability = {
  options: { feature: "upscale", scale: 2 },
  enabled: true,
  disabledReason: null,
  modelId: "upscale-video",
  modelDownloaded: true,
  outputWidth: 1280,
  outputHeight: 720,
  estimateSeconds: null,
};
const job = (state: JobProgress["state"]): JobProgress => ({
  jobId: "j1",
  type: "preview",
  module: "video",
  feature: "upscale",
  state,
  percent: state === "completed" ? 100 : 0,
  doneUnits: state === "completed" ? 1 : 0,
  totalUnits: 1,
  unit: "frames",
  etaSeconds: null,
  bytesReceived: null,
  bytesTotal: null,
});

/** A video studio with a 2× upscale preview of frame 10, whose preview requests are recorded. */
async function previewedVideoStudio(file: VideoFileInfo = video) {
  const previewRequests: unknown[] = [];
  const s = await slowVideoStudio({ frameIndex: 10, preview: previewAt(10) }, file, {
    getFeatures: [upscale2x],
    generatePreview: (request: unknown) => {
      previewRequests.push(request);
      return { accepted: true, job: job("running") };
    },
  });
  await s.answer(10);
  await act(async () => {
    await s.store.reloadFeatures("video");
  });
  const panel = () => within(screen.getByRole("complementary", { name: "Settings panel" }));
  const previewKey = () => panel().getByRole("button", { name: /Preview$/ }) as HTMLButtonElement;
  /** What the panel says about the preview: whether it matches, by its key, its status and its export note. */
  const panelSays = () => {
    const key = previewKey();
    return {
      disabled: key.disabled,
      lit: !key.classList.contains("ty-off"),
      title: key.title,
      status: panel().queryByText("· Matches settings") !== null,
      reuseNote: panel().queryByText(/Export reuses this preview/) !== null,
    };
  };
  const clickPreview = async () => {
    await act(async () => {
      fireEvent.click(previewKey());
      await new Promise((r) => setTimeout(r, 0));
    });
  };
  return { ...s, previewRequests, panelSays, clickPreview };
}

const MATCHING = { disabled: true, lit: false, title: "Preview matches settings", status: true, reuseNote: true };
const NOT_MATCHING = { disabled: false, lit: true, title: "", status: false, reuseNote: false };

describe("the preview key follows the frame the picker shows, not the picture still on its way", () => {
  it("lights up at once when the picker moves on from the previewed frame, and previews the picked one", async () => {
    const s = await previewedVideoStudio();
    expect(s.panelSays()).toEqual(MATCHING);
    fireEvent.click(s.picker().getByRole("button", { name: "Next frame" }));
    // The workspace still holds frame 10: the extraction of frame 11 has not answered.
    expect(s.store.getState().workspaces.video.frameIndex).toBe(10);
    expect(s.panelSays()).toEqual(NOT_MATCHING);
    await s.clickPreview();
    expect(s.previewRequests).toEqual([{ module: "video", frameIndex: 11 }]);
  });

  it("matches again when the picker is back on the previewed frame while the workspace holds another", async () => {
    const s = await previewedVideoStudio();
    fireEvent.click(s.picker().getByRole("button", { name: "Next frame" }));
    fireEvent.click(s.picker().getByRole("button", { name: "Previous frame" }));
    await s.answer(11);
    // Frame 11 was answered, frame 10 is asked for again: the picker shows 10, the workspace 11.
    expect(s.store.getState().workspaces.video.frameIndex).toBe(11);
    expect(s.picker().getByText("Frame 10 / 359")).toBeTruthy();
    expect(s.panelSays()).toEqual(MATCHING);
    await s.answer(10);
    expect(s.panelSays()).toEqual(MATCHING);
  });
});

describe("video preview while picked frames are still on their way", () => {

  it("previews the frame the picker shows, and compares it once its picture is there", async () => {
    // The back end's video workspace: it previews the frame a request names (selecting it first), else
    // the frame it extracted last, which is still frame 10 while the page's newer picks are on their way.
    let backend: Workspace = { ...emptyWorkspace("video"), file: video, frameIndex: 10 };
    const handlers = new Map<string, (payload: unknown) => void>();
    const requests: unknown[] = [];
    const s = await slowVideoStudio({ frameIndex: 10 }, video, {
      getFeatures: [upscale2x],
      on: (event: string, handler: (payload: unknown) => void) => {
        handlers.set(event, handler);
        return () => {};
      },
      getAppState: (): AppState => {
        const state = initialState();
        return { workspaces: { ...state.workspaces, video: backend }, settings: state.settings, models: [], job: null, hardwareError: null, version: "0.9.2" };
      },
      generatePreview: (request: { module: string; frameIndex?: number }) => {
        requests.push(request);
        const frameIndex = request.frameIndex ?? backend.frameIndex;
        backend = { ...backend, frameIndex, preview: previewAt(frameIndex), unsavedPreview: true };
        return { accepted: true, job: job("running") };
      },
    });
    await s.answer(10);
    await act(async () => {
      await s.store.reloadFeatures("video");
    });
    for (let i = 0; i < 3; i++) fireEvent.click(s.picker().getByRole("button", { name: "Next frame" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Generate Preview" }));
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(requests).toEqual([{ module: "video", frameIndex: 13 }]);

    // The job ends before the picked frames' pictures arrive.
    await act(async () => {
      handlers.get("job-finished")!({ job: job("completed"), preview: backend.preview, export: null, downloadedModels: [] });
      handlers.get("workspace-changed")!(backend);
      await new Promise((r) => setTimeout(r, 0));
    });
    await s.answer(11);
    await s.answer(13);
    expect(s.requests).toEqual([10, 11, 13]);
    expect(s.picker().getByText("Frame 13 / 359")).toBeTruthy();
    expect(s.picker().getByText(`Preview frame at ${formatTimecode(13 / 30)}`)).toBeTruthy();
    expect(sourceStamp()).toBe("Original");
    const panel = within(screen.getByRole("complementary", { name: "Settings panel" }));
    expect(panel.getByRole("status").textContent).toContain("Matches settings");
    expect((panel.getByRole("button", { name: "Generate Preview" }) as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelector("footer.ty-studio__bottom")?.textContent).toContain("Preview done");
  });
});

describe("video frame picker around muted playback", () => {
  // The web view's media element, as far as playback needs it: playable, metadata loads, play starts.
  const media = HTMLMediaElement.prototype;
  const saved = { canPlayType: media.canPlayType, play: media.play, pause: media.pause, load: media.load, src: Object.getOwnPropertyDescriptor(media, "src")! };
  beforeEach(() => {
    media.canPlayType = () => "probably";
    media.play = () => Promise.resolve();
    media.pause = () => {};
    media.load = () => {};
    Object.defineProperty(media, "src", {
      configurable: true,
      get() {
        return saved.src.get!.call(this);
      },
      set(v: string) {
        saved.src.set!.call(this, v);
        if (!(this as HTMLMediaElement).isConnected) setTimeout(() => (this as HTMLMediaElement).onloadedmetadata?.(new Event("loadedmetadata")));
      },
    });
  });
  afterEach(() => {
    cleanup();
    Object.assign(media, { canPlayType: saved.canPlayType, play: saved.play, pause: saved.pause, load: saved.load });
    Object.defineProperty(media, "src", saved.src);
  });

  it("names the paused frame at once, keeps the stopped video up until its picture is there and never goes back", async () => {
    const s = await slowVideoStudio({ frameIndex: 10 }, { ...video, playbackUrl: "clip.mp4" });
    await s.answer(10);
    const element = document.querySelector("video")!;
    let now = 0;
    Object.defineProperty(element, "currentTime", { configurable: true, get: () => now, set: (t: number) => (now = t) });
    const play = await screen.findByRole("button", { name: "Play (Space)" });
    await act(async () => {
      fireEvent.click(play);
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(now).toBeCloseTo(10 / 30);
    now = 5;
    fireEvent(element, new Event("timeupdate"));
    expect(s.picker().getByText("Frame 150 / 359")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Pause (Space)" }));
    expect(s.picker().getByText("Frame 150 / 359")).toBeTruthy();
    const videoPort = () => document.querySelector(".ty-viewer__videoport")!.classList.contains("is-hidden");
    expect(videoPort()).toBe(false);
    await s.answer(150);
    expect(s.requests).toEqual([10, 150]);
    expect(s.picker().getByText("Frame 150 / 359")).toBeTruthy();
    expect(sourceStamp()).toBe(`Source · ${formatTimecode(5)}`);
    expect(videoPort()).toBe(true);
  });

  it("after a pause, offers a preview of the paused frame at once, while its picture is still on its way", async () => {
    const s = await previewedVideoStudio({ ...video, playbackUrl: "clip.mp4" });
    const element = document.querySelector("video")!;
    let now = 0;
    Object.defineProperty(element, "currentTime", { configurable: true, get: () => now, set: (t: number) => (now = t) });
    await act(async () => {
      fireEvent.click(await screen.findByRole("button", { name: "Play (Space)" }));
      await new Promise((r) => setTimeout(r, 0));
    });
    now = 5;
    fireEvent(element, new Event("timeupdate"));
    fireEvent.click(screen.getByRole("button", { name: "Pause (Space)" }));
    expect(s.picker().getByText("Frame 150 / 359")).toBeTruthy();
    expect(s.store.getState().workspaces.video.frameIndex).toBe(10);
    expect(s.panelSays()).toEqual(NOT_MATCHING);
    await s.clickPreview();
    expect(s.previewRequests).toEqual([{ module: "video", frameIndex: 150 }]);
  });
});

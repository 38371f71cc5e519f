import { act, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import fixture from "../../bridge/fixtures/backend-records.json";
import type { AudioFileInfo, Workspace } from "../../bridge/contract";
import { emptyWorkspace } from "../../store/state";
import { renderWithStore, storeWith } from "../../test-support/store";
import { lanesFor } from "./listen";
import { WaveformLane } from "./WaveformLane";

const file = { module: "audio", id: "f", durationSeconds: 84.8, sourcePlaybackUrl: "s", processedPlaybackUrl: null, vocalsPlaybackUrl: null, musicPlaybackUrl: null } as AudioFileInfo;
const retried: Workspace = {
  ...emptyWorkspace("audio"),
  file,
  exportCompare: { label: "Your export · a_trim.wav", url: "w", exportedAt: "", width: 320, height: 120, playbackUrl: "e", durationSeconds: 74.9 },
};

/** Renders each lane of the workspace 1000 px wide at `pps`, and gives the peaks requests after the wait. */
async function drawLanes(pps: number, scroll = 0, answer: () => Promise<{ peaks: number[] }> = async () => ({ peaks: [] })) {
  const store = storeWith();
  const asked = vi.fn(answer);
  store.getAudioPeaks = asked;
  await renderWithStore(
    store,
    lanesFor(retried).map((l) => (
      <WaveformLane key={l.key} fileId="f" lane={l} width={1000} height={60} duration={84.8} pps={pps} scroll={scroll} highlighted={false} listening={false} pauses={[]} onSeek={() => {}} onTogglePause={() => {}} />
    )),
  );
  await act(async () => {
    await new Promise((r) => setTimeout(r, 200));
  });
  const width = (name: string) => parseFloat((screen.getByRole("img", { name: `${name} waveform` }) as HTMLElement).style.width);
  return { store, width, asked: asked.mock.calls.map((c) => (c as unknown[])[0] as { lane: string; startSec: number; endSec: number }) };
}

describe("a retried export's lane", () => {
  // jsdom has no 2D canvas; the sizes and requests are what these tests read.
  beforeEach(() => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  });

  it("shows the shorter export on the ruler's time scale, not stretched to the source's length", async () => {
    const { width, asked } = await drawLanes(1000 / 84.8);
    expect(width("Original")).toBeCloseTo(1000);
    expect(width("Your export · a_trim.wav")).toBeCloseTo((74.9 * 1000) / 84.8);
    expect(asked.find((r) => r.lane === "export")).toMatchObject({ startSec: 0, endSec: 74.9 });
    expect(asked.find((r) => r.lane === "source")).toMatchObject({ startSec: 0, endSec: 84.8 });
  });

  it("draws and asks nothing once scrolled past the export's end", async () => {
    const { width, asked } = await drawLanes(100, 80);
    expect(width("Your export · a_trim.wav")).toBe(0);
    expect(asked.map((r) => r.lane)).toEqual(["source"]);
  });

  it("drops the answer that the recording is no longer open without a banner", async () => {
    // What the back end answers for the waveform of a recording the user replaced meanwhile.
    const gone = JSON.parse((fixture as { name: string; json: string }[]).find((c) => c.name === "recording no longer open")!.json);
    const { store, asked } = await drawLanes(1000 / 84.8, 0, () => Promise.reject(gone));
    expect(asked.map((r) => r.lane).sort()).toEqual(["export", "source"]);
    expect(store.getState().banners).toEqual([]);
  });
});

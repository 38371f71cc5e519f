import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ExportDefaults, FileInfo } from "../bridge/contract";
import { initialState } from "../store/state";
import { renderWithStore, storeWith } from "../test-support/store";
import { ExportDialog } from "./ExportDialog";

// A 75-second 44.1 kHz 16-bit stereo WAV: about 13 MB as WAV, about 1.2 MB as MP3 or M4A at 128 kbps.
const recording = {
  module: "audio",
  id: "a1",
  path: "/m/talk.wav",
  name: "talk.wav",
  width: 75_000,
  height: 0,
  sizeBytes: 13_230_044,
  display: { url: "asset://w.png", width: 320, height: 120 },
  format: "wav",
  sampleRate: 44_100,
  bitDepth: 16,
  channels: 2,
  durationSeconds: 75,
  durationMs: 75_000,
  downmixNotice: null,
  sourcePlaybackUrl: "asset://s.wav",
  processedPlaybackUrl: null,
  vocalsPlaybackUrl: null,
  musicPlaybackUrl: null,
} as FileInfo;

const defaults: ExportDefaults = {
  module: "audio",
  format: "wav",
  quality: 256,
  name: "talk_denoise",
  folder: { path: "/m/Music/Corvel Studio", fallback: false, notice: null },
  whiteBackground: false,
  outputWidth: 75_000,
  outputHeight: 0,
  fps: null,
  durationSeconds: 75,
  estimatedSizeBytes: 2 * 75 * 44_100 * 2 + 4096,
  notices: [],
};

describe("audio export dialog", () => {
  it("estimates the size of the format and bit rate it shows", async () => {
    const workspaces = initialState().workspaces;
    workspaces.audio = { ...workspaces.audio, file: recording, options: { feature: "denoise", strength: "full" } };
    const store = storeWith({ workspaces }, { getExportDefaults: defaults, getFeatures: [] });
    await renderWithStore(store, <ExportDialog studio="audio" />);
    const note = () => screen.getByText(/ · stereo/).textContent;
    expect(note()).toContain("about 13 MB");
    for (const format of ["MP3", "M4A"]) {
      await act(async () => fireEvent.click(screen.getByRole("radio", { name: format })));
      await act(async () => fireEvent.click(screen.getByRole("radio", { name: "128 kbps" })));
      expect(note()).toContain("about 1.2 MB");
      await act(async () => fireEvent.click(screen.getByRole("radio", { name: "320 kbps" })));
      expect(note()).toContain("about 3.0 MB");
    }
    await act(async () => fireEvent.click(screen.getByRole("radio", { name: "FLAC" })));
    expect(note()).toContain("about 13 MB");
  });
});

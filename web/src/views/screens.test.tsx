import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { HistoryEntry, JobProgress, ModelInfo } from "../bridge/contract";
import { makeError } from "../bridge/errors";
import { renderWithStore, storeWith } from "../test-support/store";
import { HistoryTable } from "./HistoryTable";
import { SettingsScreen } from "./SettingsScreen";

const model = (id: ModelInfo["id"], status: ModelInfo["status"], bytesDownloaded = 0): ModelInfo => ({
  id,
  name: id,
  features: [],
  sizeBytes: 2_000_000,
  status,
  bytesDownloaded,
});
const download = { jobId: "j", type: "download", module: null, feature: null, state: "running", percent: 50, doneUnits: 1, totalUnits: 2, unit: "bytes", etaSeconds: null, bytesReceived: 1, bytesTotal: 2 } as JobProgress;

async function modelsSection(models: ModelInfo[], job: JobProgress | null) {
  const store = storeWith({ models, job });
  await renderWithStore(store, <SettingsScreen />);
  store.setSettingsSection("models");
  await screen.findByRole("table");
  return (id: string) => document.querySelector(`tr[data-model="${id}"]`) as HTMLElement;
}

describe("AI models settings", () => {
  it("shows a model's download progress only while a download job runs", async () => {
    const row = await modelsSection([model("denoise", "downloading", 1_000_000), model("deblur", "notDownloaded")], download);
    expect(within(row("denoise")).getByText("1.0 MB / 2.0 MB")).toBeTruthy();
    expect(within(row("denoise")).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    const blocked = within(row("deblur")).getByRole("button", { name: "Download deblur" }) as HTMLButtonElement;
    expect([blocked.disabled, blocked.title]).toEqual([true, "Another job is running."]);
  });

  it("reads Not downloaded for a model left downloading without a job", async () => {
    const row = await modelsSection([model("denoise", "downloading", 1_000_000)], null);
    expect(within(row("denoise")).getByText("Not downloaded")).toBeTruthy();
    expect(within(row("denoise")).queryByRole("progressbar")).toBeNull();
  });

  it("shows a download that failed to start where it was started, with Try again", async () => {
    const refused = Promise.reject(makeError("E_NETWORK"));
    refused.catch(() => {});
    const store = storeWith({ models: [model("deblur", "notDownloaded")] }, { downloadModel: refused });
    await renderWithStore(store, <SettingsScreen />);
    store.setSettingsSection("models");
    fireEvent.click(await screen.findByRole("button", { name: "Download deblur" }));
    expect(await screen.findByText("Can't reach Corvel Studio. Check your connection.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy();
  });

  it("disables Download all when every model is downloaded, whatever the job", async () => {
    await modelsSection([model("denoise", "downloaded")], null);
    const all = screen.getByRole("button", { name: "Download all" }) as HTMLButtonElement;
    expect([all.disabled, all.title]).toEqual([true, "All models are downloaded."]);
  });
});

describe("history table", () => {
  it("keeps a deleted export's row, with only Retry and Remove left", async () => {
    const entry: HistoryEntry = {
      id: "e1",
      module: "audio",
      feature: "trim",
      options: { feature: "trim", minPause: "1", silence: "medium" },
      exportPath: "/m/a_trim.wav",
      exportName: "a_trim.wav",
      originalPath: "/m/a.wav",
      originalName: "a.wav",
      outputWidth: 95_500,
      outputHeight: 0,
      format: "wav",
      sizeBytes: 8_400_000,
      createdAt: "2020-03-05T10:00:00Z",
      thumbnail: null,
      exportMissing: true,
      originalMissing: false,
    };
    const store = storeWith({}, { listHistory: { entries: [entry], runningExport: null } });
    await renderWithStore(store, <HistoryTable studio="audio" />);
    await store.reloadHistory("audio");
    const row = (await screen.findByText("a_trim.wav")).closest("tr")!;
    const cells = within(row);
    expect(cells.getByText("File moved or deleted")).toBeTruthy();
    expect(cells.getByText("00:01:35.500")).toBeTruthy();
    expect(cells.getByText("WAV")).toBeTruthy();
    const disabled = (name: string) => (cells.getByRole("button", { name }) as HTMLButtonElement).disabled;
    expect([disabled("Open file"), disabled("Show in folder"), disabled("Retry"), disabled("Remove from list")]).toEqual([true, true, false, false]);
    expect(screen.getByText("Length")).toBeTruthy();
  });
});

// The studio views, the export dialog, settings and history, worked end to end in preview mode. Every
// flow ends by checking what the simulated back end received.
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { formatTimecode } from "../src/format/labels";
import { ZOOM_LEVELS } from "../src/views/studio/zoom";
import { mock, openStudioFile, panel, received, screenshotDir, useAppSession } from "./harness";

const session = useAppSession();

const text = async (l: Locator) => (await l.textContent())?.trim() ?? "";

/** The layer's pan and scale, read from its transform. */
async function layerTransform(page: Page) {
  const t = await page.locator(".ty-viewer__layer").first().evaluate((el) => (el as HTMLElement).style.transform);
  const m = /translate\((-?[\d.]+)px, (-?[\d.]+)px\) scale\(([\d.e-]+)\)/.exec(t)!;
  return { x: Number(m[1]), y: Number(m[2]), scale: Number(m[3]) };
}

describe("studio screens in preview mode", () => {
  it("previews an image, zooms about the pointer and exports it through the dialog", async () => {
    const page = await session.open();
    await mock(page, (m) => {
      m.setModelsDownloaded(true);
      m.setJobSpeed(5);
    });
    await openStudioFile(page, 1, "Import image…", "/mock/Pictures/logo.png");
    expect(await page.getByText("Comparison appears after a preview").isVisible()).toBe(true);
    await panel(page).getByRole("button", { name: "Generate Preview" }).click();
    await panel(page).getByText("Preview done").waitFor();
    expect(await text(page.locator(".ty-stamp--left"))).toBe("Original");
    expect(await text(page.locator(".ty-stamp--right"))).toBe("Enhanced · Upscale 2×");
    expect(await page.getByRole("radio", { name: "Split" }).getAttribute("aria-checked")).toBe("true");

    // Keys step the zoom, at Fit from the zoom the fitted picture is drawn at; the wheel zooms about the
    // pointer and keeps the image pixel under it.
    const shownZoom = async () => Number(await page.locator(".ty-viewer").getAttribute("data-zoom"));
    const fitted = await shownZoom();
    await page.getByRole("button", { name: "Zoom in" }).click();
    expect(await shownZoom()).toBe(ZOOM_LEVELS.find((level) => level > fitted));
    await page.getByRole("button", { name: "100%" }).click();
    await page.getByRole("button", { name: "Zoom in" }).click();
    expect(await shownZoom()).toBe(150);
    const port = (await page.locator(".ty-viewer__port").boundingBox())!;
    const pointer = { x: port.x + port.width * 0.3, y: port.y + port.height * 0.6 };
    const before = await layerTransform(page);
    await page.mouse.move(pointer.x, pointer.y);
    await page.mouse.wheel(0, -120);
    await page.waitForFunction(() => document.querySelector(".ty-viewer")!.getAttribute("data-zoom") !== "150");
    const after = await layerTransform(page);
    const under = (t: typeof before) => [(pointer.x - port.x - t.x) / t.scale, (pointer.y - port.y - t.y) / t.scale];
    expect(after.scale).toBeGreaterThan(before.scale);
    under(after).forEach((v, i) => expect(v).toBeCloseTo(under(before)[i], 1));
    await page.getByRole("button", { name: "Fit", exact: true }).click();
    await page.getByRole("radio", { name: "Side by side" }).click();
    expect(await page.locator(".ty-viewer__side .ty-viewer__port").count()).toBe(2);
    await page.getByRole("radio", { name: "Split" }).click();
    await page.screenshot({ path: join(screenshotDir, "image-studio.png") });

    // The dialog: PNG keeps transparency; JPEG announces and asks for the white fill.
    await mock(page, (m) => m.setNextPickedFolder("/mock/Desktop/Exports"));
    await panel(page).getByRole("button", { name: "Export…" }).click();
    const dialog = page.getByRole("dialog", { name: "Export image" });
    await dialog.getByRole("radio", { name: "PNG" }).waitFor();
    expect(await dialog.getByRole("radio", { name: "PNG" }).getAttribute("aria-checked")).toBe("true");
    expect(await dialog.getByRole("slider", { name: "Quality" }).count()).toBe(0);
    expect(await dialog.getByText("Uses your current preview. Nothing is processed again — the image is only saved as PNG.").isVisible()).toBe(true);
    await dialog.getByRole("radio", { name: "JPEG" }).click();
    await dialog.getByText("JPEG doesn't support transparency. Transparent areas will be filled with white.").waitFor();
    const quality = dialog.getByRole("slider", { name: "Quality" });
    expect(await quality.getAttribute("aria-valuenow")).toBe("90");
    await quality.focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowLeft");
    expect(await quality.getAttribute("aria-valuenow")).toBe("85");
    await dialog.getByRole("textbox").fill("logo for print");
    await dialog.getByRole("button", { name: "Change…" }).click();
    await dialog.getByText("Desktop › Exports").waitFor();
    await dialog.getByRole("button", { name: "Export with white background" }).click();
    await page.locator(".ty-toast[data-kind=exported]").waitFor();
    expect(await text(page.locator(".ty-toast__name"))).toBe("logo for print.jpg");

    expect(await received(page, "generate_preview")).toEqual([{ module: "image" }]);
    expect(await received(page, "get_export_defaults")).toEqual([{ module: "image" }]);
    expect(await received(page, "export_file")).toEqual([
      { module: "image", format: "jpeg", quality: 85, name: "logo for print", folder: "/mock/Desktop/Exports", whiteBackground: true },
    ]);
  });

  it("keeps a transparent image's PNG export transparent and disables WebP above 16383 px", async () => {
    const page = await session.open();
    await mock(page, (m) => {
      m.setModelsDownloaded(true);
      m.setJobSpeed(5);
      m.setFileDimensions(8192, 4000);
    });
    await openStudioFile(page, 1, "Import image…", "/mock/Pictures/wide.png");
    await page.keyboard.press("Control+e");
    const dialog = page.getByRole("dialog", { name: "Export image" });
    const webp = dialog.getByRole("radio", { name: "WebP" });
    await webp.waitFor();
    expect(await webp.getAttribute("aria-disabled")).toBe("true");
    expect(await webp.getAttribute("title")).toBe("WebP supports up to 16383 px per side.");
    expect(await text(dialog.locator(".ty-readout-box").first())).toContain("16384×8000");
    await dialog.getByRole("radio", { name: "JPEG" }).click();
    await dialog.getByRole("button", { name: "Export with white background" }).waitFor();
    await dialog.getByRole("radio", { name: "PNG" }).click();
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    await page.locator(".ty-toast[data-kind=exported]").waitFor();
    expect(await received(page, "export_file")).toEqual([
      { module: "image", format: "png", quality: null, name: "wide_upscale-2x", folder: "/mock/Pictures/Corvel Studio", whiteBackground: false },
    ]);
  });

  it("picks a video frame, previews it and plays the video muted", async () => {
    const page = await session.open();
    await mock(page, (m) => {
      m.setModelsDownloaded(true);
      m.setJobSpeed(5);
    });
    await openStudioFile(page, 2, "Import video…", "/mock/Movies/city-walk.mp4");
    const picker = page.getByRole("region", { name: "Frame picker" });
    await picker.getByText("Frame 0 / 359").waitFor();
    expect(await page.getByRole("button", { name: "Previous frame" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Next frame" }).click();
    await picker.getByText("Frame 1 / 359").waitFor();
    await page.getByRole("slider", { name: "Scrub video frames" }).fill("120");
    await picker.getByText("Frame 120 / 359").waitFor();
    await page.locator(".ty-stamp--left", { hasText: "Source · 00:00:04.000" }).waitFor();

    await panel(page).getByRole("button", { name: "Generate Preview" }).click();
    await picker.getByText("Preview frame at 00:00:04.000").waitFor();
    expect(await text(page.locator(".ty-stamp--right"))).toBe("Enhanced · Upscale 2×");
    await page.screenshot({ path: join(screenshotDir, "video-studio.png") });

    // One frame on, the preview no longer belongs to what is shown; one back, it does again.
    await page.getByRole("button", { name: "Next frame" }).click();
    await page.locator(".ty-stamp--left", { hasText: "Source · 00:00:04.033" }).waitFor();
    expect(await page.locator(".ty-stamp--right").count()).toBe(0);
    expect(await picker.getByText("Preview frame at").count()).toBe(0);
    expect(await page.getByRole("radio", { name: "Split" }).getAttribute("aria-disabled")).toBe("true");
    await page.getByRole("button", { name: "Previous frame" }).click();
    await picker.getByText("Preview frame at 00:00:04.000").waitFor();
    expect(await page.getByRole("radio", { name: "Split" }).getAttribute("aria-disabled")).toBeNull();

    const frames = (await received(page, "extract_video_frame")).map((r) => r.frameIndex);
    expect(frames).toEqual([0, 1, 120, 121, 120]);
    const log = await page.evaluate(() => window.__corvelMock!.received().map((r) => r.command));
    const previewAt = log.lastIndexOf("generate_preview");
    expect(log.slice(0, previewAt).filter((c) => c === "extract_video_frame").length).toBe(3);
    // The preview names the frame the picker shows.
    expect(await received(page, "generate_preview")).toEqual([{ module: "video", frameIndex: 120 }]);

    // Muted playback from the picked frame; pausing selects the frame it stopped at.
    const play = page.getByRole("button", { name: "Play (Space)" });
    await page.waitForFunction(() => !(document.querySelector('[aria-label="Play (Space)"]') as HTMLButtonElement).disabled);
    await play.click();
    await page.getByRole("button", { name: "Pause (Space)" }).waitFor();
    await page.waitForFunction(() => Number(document.querySelector<HTMLInputElement>('[aria-label="Scrub video frames"]')!.value) > 125);
    expect(await page.locator("video").evaluate((v) => (v as HTMLVideoElement).muted)).toBe(true);
    await page.keyboard.press("Space");
    await page.getByRole("button", { name: "Play (Space)" }).waitFor();
    // The picker names the paused frame at once; its still picture follows and nothing goes back.
    const scrub = page.getByRole("slider", { name: "Scrub video frames" });
    const pausedAt = Number(await scrub.inputValue());
    expect(pausedAt).toBeGreaterThan(125);
    const time = formatTimecode(pausedAt / 30);
    await page.locator(".ty-stamp--left", { hasText: `Source · ${time}` }).waitFor();
    await page.waitForTimeout(300);
    expect((await received(page, "extract_video_frame")).map((r) => r.frameIndex)).toEqual([0, 1, 120, 121, 120, pausedAt]);
    expect(Number(await scrub.inputValue())).toBe(pausedAt);
    expect(await page.locator(".ty-stamp--left").textContent()).toBe(`Source · ${time}`);
  });

  it("previews a trim, keeps one pause by clicking it and exports WAV", async () => {
    const page = await session.open();
    await mock(page, (m) => m.setJobSpeed(5));
    await openStudioFile(page, 3, "Import audio…");
    await panel(page).getByRole("button", { name: "Trim" }).click();
    await panel(page).getByText("Finds long pauses and shortens them — no AI download needed.").waitFor();
    await panel(page).getByRole("button", { name: "Generate Preview" }).click();
    const summary = page.locator(".ty-trimsum");
    await summary.waitFor();
    expect(await text(summary)).toBe("4 pauses cut · saves 00:04 · 00:10 → 00:06");
    await page.getByRole("radio", { name: "Trimmed" }).click();
    const time = page.getByTestId("audio-time");
    expect(await text(time)).toBe("00:00:00.000 / 00:00:06.000");
    await page.screenshot({ path: join(screenshotDir, "audio-studio.png") });

    // The first cut pause lies at 1.25–2.25 s: a click in its middle keeps it.
    const canvas = page.getByRole("img", { name: "Trim preview waveform" });
    const box = (await canvas.boundingBox())!;
    await canvas.click({ position: { x: (box.width * 1.75) / 10, y: box.height / 2 } });
    await page.waitForFunction(() => document.querySelector(".ty-trimsum")?.textContent?.startsWith("3 pauses"));
    expect(await text(summary)).toBe("3 pauses cut · saves 00:03 · 00:10 → 00:07");
    expect(await text(time)).toBe("00:00:00.000 / 00:00:07.000");
    // Seeking by listening time walks past the cut pause at 3.75–4.75 s: 3.997 s heard is source 4.997 s.
    await page.getByRole("slider", { name: "Position" }).fill("571");
    expect(await text(time)).toBe("00:00:03.997 / 00:00:07.000");
    const playhead = await page.locator(".ty-playhead").evaluate((el) => parseFloat((el as HTMLElement).style.left));
    expect(Math.abs(playhead - box.width * 0.4997)).toBeLessThan(1);

    const trimRequests = await received(page, "set_feature");
    expect(trimRequests).toEqual([{ module: "audio", options: { feature: "trim", minPause: "1", silence: "medium" } }]);
    const pauses = await received(page, "set_trim_pause");
    expect(pauses).toHaveLength(1);
    expect(pauses[0].kept).toBe(true);

    await panel(page).getByRole("button", { name: "Export…" }).click();
    const dialog = page.getByRole("dialog", { name: "Export audio" });
    await dialog.getByRole("radio", { name: "WAV" }).waitFor();
    expect(await text(dialog.locator(".ty-readout-box").first())).toContain("00:00:07.000");
    expect(await dialog.getByRole("radiogroup", { name: "Quality" }).count()).toBe(0);
    await dialog.getByRole("radio", { name: "MP3" }).click();
    expect(await dialog.getByRole("radio", { name: "256 kbps" }).getAttribute("aria-checked")).toBe("true");
    await dialog.getByRole("radio", { name: "320 kbps" }).click();
    await dialog.getByRole("radio", { name: "WAV" }).click();
    expect(await dialog.getByText("Tags (title, artist, cover art) are not copied to the exported file.").count()).toBe(1);
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    await page.locator(".ty-toast[data-kind=exported]").waitFor();
    expect(await received(page, "export_file")).toEqual([
      { module: "audio", format: "wav", quality: null, name: "interview_trim", folder: "/mock/Music/Corvel Studio", whiteBackground: false },
    ]);
  });

  it("downloads a model and changes an export folder from the settings", async () => {
    const page = await session.open();
    await mock(page, (m) => {
      m.setJobSpeed(20);
      m.setNextPickedFolder("/mock/Desktop/Exports");
    });
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("button", { name: "Change Image Studio export folder" }).click();
    await page.getByText("Desktop › Exports").waitFor();
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "AI models" }).click();
    const row = page.locator("tr[data-model=denoise]");
    expect(await text(row.locator("td").nth(1))).toBe("Image and Video Denoise, Image Sharpen");
    await row.getByRole("button", { name: "Download Denoise" }).click();
    await page.locator(".ty-register[data-state=running]").waitFor();
    const all = page.getByRole("button", { name: "Download all" });
    expect(await all.isDisabled()).toBe(true);
    expect(await all.getAttribute("title")).toBe("Another job is running.");
    await row.locator(".ty-models__status").waitFor({ timeout: 10000 });
    expect(await row.getByRole("button").count()).toBe(0);
    expect(await received(page, "download_model")).toEqual([{ modelId: "denoise" }]);
    expect(await received(page, "set_settings")).toContainEqual({ exportFolders: { image: "/mock/Desktop/Exports" } });

    await mock(page, (m) => m.setModelsDownloaded(true));
    await page.waitForFunction(() => document.querySelector<HTMLButtonElement>(".ty-settings__controls .ty-primary")!.disabled);
    expect(await all.getAttribute("title")).toBe("All models are downloaded.");
  });

  it("opens, retries and removes history entries, with the running export on top", async () => {
    const page = await session.open();
    await mock(page, (m) => {
      m.setModelsDownloaded(true);
      m.setHistoryEntries(2, "image");
    });
    const history = page.getByRole("region", { name: "History" });
    await history.getByText("2 exports · newest first").waitFor();
    const rows = history.locator("tr[data-entry]");
    const [first, second] = await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-entry")!));
    await rows.nth(0).getByRole("button", { name: "Open file" }).click();
    await rows.nth(0).getByRole("button", { name: "Show in folder" }).click();
    await page.evaluate((id) => window.__corvelMock!.setFileMissing(id), second);
    await rows.nth(1).getByText("File moved or deleted").waitFor();
    expect(await rows.nth(1).getByRole("button", { name: "Open file" }).isDisabled()).toBe(true);

    await rows.nth(0).getByRole("button", { name: "Retry" }).click();
    const note = page.locator("[data-kind=retry]");
    await note.waitFor();
    expect(await text(note)).toContain("Comparing the original with your export from");
    expect(await text(page.locator(".ty-stamp--right"))).toBe("Your export · export-1.jpg");
    await page.getByRole("button", { name: "◂ Image home" }).click();

    await history.locator(`tr[data-entry="${first}"]`).getByRole("button", { name: "Remove from list" }).click();
    await history.getByText("1 export · newest first").waitFor();

    // An export that runs shows on top of the list until it ends.
    await mock(page, (m) => m.setRunningJob({ type: "export", module: "image", percent: 50 }));
    await history.getByText("1 in progress · 1 export · newest first").waitFor();
    expect(await history.getByRole("progressbar", { name: "Export progress 50 percent" }).isVisible()).toBe(true);
    await mock(page, (m) => m.completeRunningJob());
    await history.getByText("2 exports · newest first").waitFor();

    expect(await received(page, "open_history")).toEqual([
      { id: first, target: "file" },
      { id: first, target: "folder" },
    ]);
    expect(await received(page, "retry_history")).toEqual([{ id: first }]);
    expect(await received(page, "remove_history")).toEqual([{ id: first }]);
  });
});

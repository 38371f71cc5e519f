// What a user sees first: layouts at the small and the large window, measured in Chromium. Each studio
// is photographed with a file open at 1024×640 and 1920×1080 into web/screenshots/.
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { SUPPORT_CONTACT } from "../src/config";
import { mock, openStudioFile, panel, screenshotDir, useAppSession } from "./harness";

const session = useAppSession();

const SMALL = { width: 1024, height: 640 };
const LARGE = { width: 1920, height: 1080 };
const DEFAULT = { width: 1280, height: 800 };

const modelsReadyFastJobs = (page: Page) =>
  mock(page, (m) => {
    m.setModelsDownloaded(true);
    m.setJobSpeed(5);
  });

const box = async (l: Locator) => (await l.boundingBox())!;

/** The number of lines an element's visible text is laid out on (visually hidden labels left out). */
const lines = (l: Locator) =>
  l.evaluate((el) => {
    const tops = new Set<number>();
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent?.trim() || node.parentElement?.closest(".ty-sr")) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    return tops.size;
  });

/** Waits until layout and the viewer's centring have settled after a resize. */
const settle = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function shoot(page: Page, name: string) {
  for (const size of [SMALL, LARGE]) {
    await page.setViewportSize(size);
    await settle(page);
    await page.screenshot({ path: join(screenshotDir, `${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(DEFAULT);
}

/** At Fit, side by side: every picture lies whole inside its own port. */
async function expectWholePictureInEachPort(page: Page) {
  for (const size of [DEFAULT, LARGE]) {
    await page.setViewportSize(size);
    await page.getByRole("button", { name: "Fit", exact: true }).click();
    await settle(page);
    const ports = page.locator(".ty-viewer__side .ty-viewer__port");
    expect(await ports.count()).toBe(2);
    for (let i = 0; i < 2; i++) {
      const port = await box(ports.nth(i));
      const picture = await box(ports.nth(i).locator(".ty-viewer__layer"));
      expect(picture.x).toBeGreaterThanOrEqual(port.x - 1);
      expect(picture.y).toBeGreaterThanOrEqual(port.y - 1);
      expect(picture.x + picture.width).toBeLessThanOrEqual(port.x + port.width + 1);
      expect(picture.y + picture.height).toBeLessThanOrEqual(port.y + port.height + 1);
      // Fit fills one side of the port, not a fraction of it.
      expect(Math.max(picture.width / port.width, picture.height / port.height)).toBeGreaterThan(0.98);
    }
  }
  await page.setViewportSize(DEFAULT);
}

/**
 * The controls of the screen (keys, fields, sliders, waveform canvases, table cells) whose visible part
 * lies under the exported notice. Parts scrolled out of their container do not count.
 */
const controlsUnderNotice = (page: Page) =>
  page.evaluate(() => {
    const notice = document.querySelector(".ty-toast[data-kind=exported]")!.getBoundingClientRect();
    const hits: string[] = [];
    for (const el of document.querySelectorAll(".ty-body button, .ty-body input, .ty-body canvas, .ty-body [role=slider], .ty-body td")) {
      if (el.closest(".ty-toasts")) continue;
      let r = el.getBoundingClientRect();
      let top = r.top, bottom = r.bottom, left = r.left, right = r.right;
      for (let a = el.parentElement; a; a = a.parentElement) {
        if (getComputedStyle(a).overflow === "visible") continue;
        r = a.getBoundingClientRect();
        top = Math.max(top, r.top);
        bottom = Math.min(bottom, r.bottom);
        left = Math.max(left, r.left);
        right = Math.min(right, r.right);
      }
      if (bottom - top < 1 || right - left < 1) continue;
      if (left < notice.right && right > notice.left && top < notice.bottom && bottom > notice.top) {
        hits.push(el.getAttribute("aria-label") ?? el.textContent?.slice(0, 40) ?? el.tagName);
      }
    }
    return hits;
  });

async function expectNoticeCoversNoControl(page: Page) {
  for (const size of [SMALL, DEFAULT]) {
    await page.setViewportSize(size);
    await settle(page);
    expect(await controlsUnderNotice(page)).toEqual([]);
  }
}

describe("layouts a user notices first", () => {
  it("fits the whole picture into each side-by-side port, in the image and the video studio", async () => {
    const page = await session.open();
    await modelsReadyFastJobs(page);
    await openStudioFile(page, 1, "Import image…", "/mock/Pictures/harbour.png");
    await panel(page).getByRole("button", { name: "Generate Preview" }).click();
    await panel(page).getByText("Preview done").waitFor();
    await page.getByRole("radio", { name: "Side by side" }).click();
    await expectWholePictureInEachPort(page);
    await shoot(page, "image-studio");

    await openStudioFile(page, 2, "Import video…", "/mock/Movies/city-walk.mp4");
    // The narrow window keeps the video toolbar, with its hint, on one row.
    await page.setViewportSize(SMALL);
    await settle(page);
    expect((await box(page.locator(".ty-studio__toolbar"))).height).toBeLessThanOrEqual(40);
    await page.setViewportSize(DEFAULT);
    await panel(page).getByRole("button", { name: "Generate Preview" }).click();
    await panel(page).getByText("Preview done").waitFor();
    await page.getByRole("radio", { name: "Side by side" }).click();
    await expectWholePictureInEachPort(page);
    await shoot(page, "video-studio");
  });

  it("lays out the audio studio at the narrowest window without overlaps or wrapped lines", async () => {
    const page = await session.open();
    await modelsReadyFastJobs(page);
    await openStudioFile(page, 3, "Import audio…");
    await panel(page).getByRole("button", { name: "Generate Preview" }).click();
    await page.getByRole("radio", { name: "Enhanced" }).waitFor();
    await page.setViewportSize(SMALL);
    await settle(page);

    // One toolbar row: the zoom group stays beside the home key.
    const toolbar = page.locator(".ty-studio__toolbar");
    expect((await box(toolbar)).height).toBeLessThanOrEqual(40);
    const home = await box(page.getByRole("button", { name: "◂ Audio home" }));
    const zoom = await box(page.locator(".ty-studio__zoom"));
    expect(Math.abs(zoom.y + zoom.height / 2 - (home.y + home.height / 2))).toBeLessThan(4);

    // The time screen and the transport hint each stay on one line.
    expect(await lines(page.getByTestId("audio-time"))).toBe(1);
    expect(await lines(page.locator(".ty-transport .ty-note"))).toBe(1);

    // Ruler labels never overlap one another; the ruler still labels the start.
    const labels = await page.locator(".ty-ruler__tick").evaluateAll((els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, right: r.right, text: e.textContent };
      }),
    );
    expect(labels.length).toBeGreaterThan(1);
    expect(labels[0].text).toBe("00:00");
    for (let i = 1; i < labels.length; i++) expect(labels[i].left).toBeGreaterThanOrEqual(labels[i - 1].right);
    await page.setViewportSize(DEFAULT);
    await shoot(page, "audio-studio");
  });

  it("keeps the history columns at their fixed widths and the running export's label for screen readers", async () => {
    const page = await session.open();
    await mock(page, (m) => {
      m.setModelsDownloaded(true);
      m.setJobSpeed(5);
      m.setHistoryEntries(3, "image");
    });
    const history = page.getByRole("region", { name: "History" });
    await history.getByText("3 exports · newest first").waitFor();
    const widths = () => history.locator("thead th").evaluateAll((els) => els.slice(0, 6).map((e) => Math.round(e.getBoundingClientRect().width)));
    for (const size of [SMALL, DEFAULT, LARGE]) {
      await page.setViewportSize(size);
      await settle(page);
      const [thumb, file, dims, type, bytes, when] = await widths();
      expect([thumb, dims, type, bytes, when]).toEqual([72, 120, 64, 80, 120]);
      expect(file).toBeGreaterThan(120);
    }
    await page.setViewportSize(DEFAULT);

    // A running export on top neither moves the columns nor shows its bar's label as text.
    const before = await widths();
    await openStudioFile(page, 1, "Import image…", "/mock/Pictures/a-long-name-for-a-picture-of-the-harbour-at-dusk.png");
    await page.getByRole("button", { name: "◂ Image home" }).click();
    await mock(page, (m) => m.setRunningJob({ type: "export", module: "image", percent: 42 }));
    await history.getByText("1 in progress · 3 exports · newest first").waitFor();
    expect(await widths()).toEqual(before);
    expect(await history.getByRole("progressbar", { name: "Export progress 42 percent" }).count()).toBe(1);
    expect((await history.innerText()).toLowerCase()).not.toContain("export progress");
    await page.screenshot({ path: join(screenshotDir, "studio-home-running-export.png") });
  });

  it("keeps the row found through See in history visibly marked", async () => {
    const page = await session.open();
    await mock(page, (m) => m.setHistoryEntries(12, "image"));
    const history = page.getByRole("region", { name: "History" });
    await history.getByText("12 exports · newest first").waitFor();
    await openStudioFile(page, 1, "Import image…", "/mock/Pictures/harbour.png");
    await page.getByRole("button", { name: "◂ Image home" }).click();
    await mock(page, (m) => m.setRunningJob({ type: "export", module: "image", percent: 10 }));
    await history.getByText("1 in progress · 12 exports · newest first").waitFor();
    await mock(page, (m) => m.completeRunningJob());
    const toast = page.locator(".ty-toast[data-kind=exported]");
    await toast.getByRole("button", { name: "See in history" }).click();
    const marked = history.locator("tr.is-marked");
    await marked.waitFor();
    await page.waitForTimeout(600);
    expect(await marked.count()).toBe(1);
    expect(await marked.isVisible()).toBe(true);
  });

  it("shows the support address whole and selectable", async () => {
    const page = await session.open();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "About & support" }).click();
    const contact = page.getByText(SUPPORT_CONTACT, { exact: true });
    await contact.waitFor();
    expect(await contact.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    expect(await contact.evaluate((el) => getComputedStyle(el).userSelect)).toMatch(/text|auto/);
    // A selection over the address takes all of it.
    const selected = await contact.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
      return getSelection()!.toString();
    });
    expect(selected).toBe(SUPPORT_CONTACT);
  });

  it("writes the support address on the forced-update screen as it is, selectable", async () => {
    const page = await session.open();
    await mock(page, (m) => m.setForceUpdate({ required: "1.2.0", download: "1.2.3" }));
    const contact = page.locator(".ty-forced__footer").getByText(SUPPORT_CONTACT, { exact: true });
    await contact.waitFor();
    // What the user sees (and copies) is the address itself, not the label's capitals.
    expect(await contact.innerText()).toBe(SUPPORT_CONTACT);
    expect(await contact.evaluate((el) => getComputedStyle(el).userSelect)).toMatch(/text|auto/);
  });

  it("shows an audio export's whole waveform picture in its history row", async () => {
    const page = await session.open();
    await page.evaluate(() => {
      const canvas = document.createElement("canvas");
      canvas.width = 320;
      canvas.height = 120;
      const ctx = canvas.getContext("2d")!;
      ctx.fillStyle = "#8ad8ff";
      ctx.fillRect(0, 20, 320, 80);
      const now = new Date().toISOString();
      window.__corvelMock!.setHistoryEntries(
        [
          {
            id: "a1",
            module: "audio",
            feature: "trim",
            options: { feature: "trim", minPause: "1", silence: "medium" },
            exportPath: "/mock/Music/Corvel Studio/talk_trim.wav",
            exportName: "talk_trim.wav",
            originalPath: "/mock/Music/talk.wav",
            originalName: "talk.wav",
            outputWidth: 95_500,
            outputHeight: 0,
            format: "wav",
            sizeBytes: 3_400_000,
            createdAt: now,
            thumbnail: { url: canvas.toDataURL("image/png"), width: 320, height: 120 },
            exportMissing: false,
            originalMissing: false,
          },
        ],
        "audio",
      );
    });
    await page.keyboard.press("Control+3");
    const thumb = page.locator('tr[data-entry="a1"] img');
    await thumb.waitFor();
    await thumb.evaluate((el: HTMLImageElement) => el.decode());
    // The picture is scaled into the 56 × 38 cell whole: its drawn width is the cell's, its height a
    // letterbox inside it, so nothing of the waveform's start or end is cut off.
    const drawn = await thumb.evaluate((el: HTMLImageElement) => {
      const box = el.getBoundingClientRect();
      const fit = getComputedStyle(el).objectFit;
      const scale = fit === "contain" ? Math.min(box.width / el.naturalWidth, box.height / el.naturalHeight) : Math.max(box.width / el.naturalWidth, box.height / el.naturalHeight);
      return { shownWidth: Math.min(box.width, el.naturalWidth * scale) / scale, natural: el.naturalWidth };
    });
    expect(drawn.shownWidth).toBeCloseTo(drawn.natural, 0);
  });

  it("keeps the exported notice off the frame picker, the audio transport and lanes, and the history keys", async () => {
    const page = await session.open();
    await modelsReadyFastJobs(page);
    const exportNow = async (title: string) => {
      await page.keyboard.press("Control+e");
      await page.getByRole("dialog", { name: title }).getByRole("button", { name: "Export", exact: true }).click();
      await page.locator(".ty-toast[data-kind=exported]").waitFor();
    };
    await openStudioFile(page, 2, "Import video…", "/mock/Movies/city-walk.mp4");
    await exportNow("Export video");
    await page.getByRole("slider", { name: "Scrub video frames" }).waitFor();
    await expectNoticeCoversNoControl(page);

    // It belongs to the video studio: it does not follow the user into another one.
    await openStudioFile(page, 3, "Import audio…");
    expect(await page.locator(".ty-toast[data-kind=exported]").count()).toBe(0);
    await panel(page).getByRole("button", { name: "Vocals" }).click();
    await panel(page).getByRole("button", { name: "Generate Preview" }).click();
    await page.getByRole("radiogroup", { name: "Listen to" }).getByRole("radio", { name: "Music", exact: true }).waitFor();
    await exportNow("Export audio");
    await expectNoticeCoversNoControl(page);

    await page.getByRole("button", { name: "◂ Audio home" }).click();
    await page.getByRole("region", { name: "History" }).getByRole("button", { name: "Open file" }).first().waitFor();
    await expectNoticeCoversNoControl(page);

    // The next action in the studio ends it.
    await page.getByRole("button", { name: /Continue/ }).click();
    await panel(page).getByRole("button", { name: "Trim" }).click();
    await page.waitForFunction(() => document.querySelector(".ty-toast[data-kind=exported]") === null);
  });

  it("keeps the models table's sizes and statuses on one line and its columns in place", async () => {
    const page = await session.open();
    await mock(page, (m) => m.setJobSpeed(60));
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const nav = page.getByRole("navigation", { name: "Settings sections" });
    await nav.getByRole("button", { name: "AI models" }).click();
    const table = page.locator(".ty-models");
    await table.waitFor();
    const columns = () => table.locator("thead th").evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().width)));
    const cellsOnOneLine = async () => {
      const cells = table.locator("tbody td.ty-num");
      for (let i = 0; i < (await cells.count()); i++) expect(await lines(cells.nth(i))).toBe(1);
    };
    await cellsOnOneLine();
    const before = await columns();
    // Download all: once the first model is in, the others show their progress in the status column.
    await page.getByRole("button", { name: "Download all" }).click();
    await table.locator(".ty-models__progress").first().waitFor();
    expect(await columns()).toEqual(before);
    await page.waitForFunction(() => document.querySelectorAll(".ty-models .ty-models__status").length === 8, null, { timeout: 15000 });
    expect(await columns()).toEqual(before);
    await cellsOnOneLine();
    for (const size of [SMALL, LARGE]) {
      await page.setViewportSize(size);
      await settle(page);
      await cellsOnOneLine();
      await page.screenshot({ path: join(screenshotDir, `settings-models-${size.width}x${size.height}.png`) });
    }
  });
});

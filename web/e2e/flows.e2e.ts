import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { openApp, screenshotDir, startHarness, type Harness } from "./harness";

let h: Harness;
let current: { page: Page; errors: string[] } | null = null;

beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});
afterEach(async () => {
  // No flow may log an error, a policy violation included.
  const errors = current?.errors ?? [];
  await current?.page.context().close();
  current = null;
  expect(errors).toEqual([]);
});

async function app(query = "") {
  current = await openApp(h, query);
  await current.page.waitForFunction(() => window.__corvelAppReady === true);
  return current.page;
}

/** Runs a function with the preview mode's control surface inside the page. */
const mock = <T>(page: Page, fn: (m: NonNullable<Window["__corvelMock"]>) => T) =>
  page.evaluate(`(${fn.toString()})(window.__corvelMock)`) as Promise<Awaited<T>>;

describe("browser preview mode", () => {
  it("boots to the studio home", async () => {
    const page = await app();
    await page.getByRole("heading", { name: "Start a new image" }).waitFor();
    expect(await page.getByRole("navigation", { name: "Main menu" }).getByRole("button", { name: "Image Studio" }).getAttribute("aria-current")).toBe("page");
    expect(await page.locator(".ty-register").getAttribute("data-state")).toBe("idle");
    expect(await page.getByText("Your exported files will appear here.").isVisible()).toBe(true);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return ["Geist", "Geist Mono", "Doto"].map((f) => document.fonts.check(`500 12px "${f}"`) || document.fonts.check(`900 12px "${f}"`));
    });
    expect(fonts).toEqual([true, true, true]);
    await page.screenshot({ path: join(screenshotDir, "studio-home.png") });
  });

  it("imports a file, exports it with progress and lists the export in the history", async () => {
    const page = await app();
    await mock(page, (m) => {
      m.setModelsDownloaded(true);
      m.setFileDimensions(4000, 3000);
      m.setJobSpeed(120);
      m.setNextPickedFile("/mock/Pictures/harbour-at-dusk.jpg");
    });
    await page.getByRole("button", { name: "Import image…" }).click();
    await page.getByRole("complementary", { name: "Settings panel" }).getByText("harbour-at-dusk.jpg").waitFor();
    await page.keyboard.press("Control+e");
    const dialog = page.getByRole("dialog", { name: "Export image" });
    await dialog.getByRole("textbox").waitFor();
    expect(await dialog.getByRole("textbox").inputValue()).toBe("harbour-at-dusk_upscale-2x");
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    const register = page.locator(".ty-register[data-state=running]");
    await register.waitFor();
    await page.waitForFunction(() => /UPSCALE EXPORT · [1-9]\d?%/.test(document.querySelector(".ty-register__link")?.textContent ?? ""));
    expect(await dialog.count()).toBe(0);
    await page.screenshot({ path: join(screenshotDir, "running-job.png") });
    const toast = page.locator(".ty-toast[data-kind=exported]");
    await toast.waitFor({ timeout: 15000 });
    expect(await toast.locator(".ty-toast__name").textContent()).toBe("harbour-at-dusk_upscale-2x.jpg");
    expect(await page.locator(".ty-register").getAttribute("data-state")).toBe("idle");
    await toast.getByRole("button", { name: "See in history" }).click();
    const history = page.getByRole("region", { name: "History" });
    await history.getByText("harbour-at-dusk_upscale-2x.jpg").waitFor();
    expect(await history.getByText("1 export · newest first").isVisible()).toBe(true);
    expect(await history.getByText("8000 × 6000").isVisible()).toBe(true);
    expect(await page.locator(".ty-openfile").textContent()).toContain("harbour-at-dusk.jpg");
  });

  it("shows an injected job error in the studio's banner", async () => {
    const page = await app();
    await mock(page, (m) => {
      m.setModelsDownloaded(true);
      m.setJobSpeed(0);
      m.injectNextJobError("E_DISK_FULL");
      m.simulateDroppedFile("beach.png");
    });
    await page.getByRole("button", { name: "Generate Preview" }).click();
    const banner = page.locator(".ty-banner--err");
    await banner.waitFor();
    expect(await banner.textContent()).toContain("Not enough free space in this folder.");
    expect(await banner.getAttribute("data-code")).toBe("E_DISK_FULL");
    expect(await banner.getByRole("button", { name: "Choose another folder" }).isVisible()).toBe(true);
    expect(await page.locator(".ty-register").getAttribute("data-state")).toBe("idle");
  });

  it("traps the focus in the forced-update screen of a required update", async () => {
    const page = await app();
    await mock(page, (m) => m.setForceUpdate({ required: "1.2.0", download: "1.2.3" }));
    const screen = page.getByRole("alertdialog", { name: "Update Corvel Studio to keep using it" });
    await screen.waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? "");
    await page.waitForFunction(() => document.activeElement?.textContent === "Download update");
    const seen = new Set<string>();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
      await page.keyboard.press("Tab");
      seen.add(await focused());
      expect(await page.evaluate(() => document.querySelector(".ty-forced__panel")!.contains(document.activeElement))).toBe(true);
    }
    expect([...seen].every((t) => t === "Quit" || t === "Download update")).toBe(true);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+2");
    await page.mouse.click(20, 400);
    expect(await screen.isVisible()).toBe(true);
    expect(await page.getByRole("heading", { name: "Start a new image" }).isVisible()).toBe(true);
    await page.getByRole("button", { name: "Download update" }).click();
    await page.getByText("The download opened in your browser. When it finishes, quit Corvel Studio and run the installer.").waitFor();
    await page.waitForFunction(() => document.querySelector(".ty-forced__panel")!.contains(document.activeElement));
    await screen.getByRole("button", { name: "Quit" }).click();
    await page.waitForFunction(() => window.__corvelMock!.quitAppCalls() === 1);
  });

  it("renders every component in the gallery", async () => {
    current = await openApp(h, "?gallery=1");
    const page = current.page;
    const sections = ["Logo", "Button", "KeyGroup", "Toggle & Fader", "LedDisplay", "ProgressBar", "ActivityMatrix", "StatusLight", "Window", "Dialog"];
    for (const name of sections) await page.getByRole("region", { name, exact: true }).waitFor();
    expect(await page.locator(".ty-gallery__section").count()).toBe(sections.length);
    expect(await page.getByRole("radiogroup").count()).toBe(2);
    expect(await page.getByRole("progressbar").count()).toBe(3);
    expect(await page.getByRole("slider").count()).toBe(2);
    await page.getByRole("radio", { name: "Medium" }).focus();
    await page.keyboard.press("ArrowRight");
    expect(await page.getByRole("radio", { name: "Full" }).getAttribute("aria-checked")).toBe("true");
    await page.screenshot({ path: join(screenshotDir, "gallery.png"), fullPage: true });
    await page.getByRole("button", { name: "Open dialog" }).click();
    await page.getByRole("alertdialog", { name: "Replace the current file?" }).waitFor();
    await page.keyboard.press("Escape");
    expect(await page.getByRole("alertdialog").count()).toBe(0);
  });
});

// Serves the built page on 127.0.0.1 and drives Debian's Chromium against it.
import { existsSync, mkdirSync } from "node:fs";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { preview, type PreviewServer } from "vite";
import { afterAll, afterEach, beforeAll, expect } from "vitest";

const webRoot = join(dirname(fileURLToPath(import.meta.url)), "..");
export const screenshotDir = join(webRoot, "screenshots");

// The program's policy, with the page's own origin standing in for the shell's local origins.
const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "media-src 'self' blob:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'self'",
].join("; ");

export interface Harness {
  browser: Browser;
  baseUrl: string;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  if (!existsSync(join(webRoot, "dist", "index.html"))) throw new Error("build the page first (npm run build)");
  mkdirSync(screenshotDir, { recursive: true });
  const server: PreviewServer = await preview({
    root: webRoot,
    configFile: false,
    logLevel: "silent",
    preview: { host: "127.0.0.1", port: 0, strictPort: false, headers: { "Content-Security-Policy": CSP } },
  });
  const address = server.httpServer.address() as AddressInfo;
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-sync",
      "--no-first-run",
      "--metrics-recording-only",
    ],
  });
  return {
    browser,
    baseUrl: `http://127.0.0.1:${address.port}`,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** A fresh page of the app, with every console error and policy violation collected. */
export async function openApp(h: Harness, query = ""): Promise<{ page: Page; errors: string[] }> {
  const context = await h.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${h.baseUrl}/${query}`);
  return { page, errors };
}

/** Runs a function with the preview mode's control surface inside the page. */
export const mock = <T>(page: Page, fn: (m: NonNullable<Window["__corvelMock"]>) => T) =>
  page.evaluate(`(${fn.toString()})(window.__corvelMock)`) as Promise<Awaited<T>>;

/** The requests the simulated back end received for one command, oldest first. */
export const received = (page: Page, command: string) =>
  page.evaluate((c) => window.__corvelMock!.received(c).map((r) => r.request), command) as Promise<Record<string, unknown>[]>;

/**
 * One page of the app per test: `open` waits until the app is ready; `close` ends the page and gives
 * every console error and policy violation it logged.
 */
export function appSession(harness: () => Harness) {
  let current: { page: Page; errors: string[] } | null = null;
  return {
    async open(query = ""): Promise<Page> {
      current = await openApp(harness(), query);
      await current.page.waitForFunction(() => window.__corvelAppReady === true);
      return current.page;
    },
    /** A page that is not the app (the gallery): not waited for. */
    async openPlain(query: string): Promise<Page> {
      current = await openApp(harness(), query);
      return current.page;
    },
    async close(): Promise<string[]> {
      const errors = current?.errors ?? [];
      await current?.page.context().close();
      current = null;
      return errors;
    },
  };
}

/**
 * One browser for the whole file and a fresh app page per test; every test must end without a logged error,
 * a policy violation included.
 */
export function useAppSession() {
  let h: Harness | undefined;
  const session = appSession(() => h!);
  beforeAll(async () => {
    h = await startHarness();
  });
  afterAll(async () => {
    await h?.close();
  });
  afterEach(async () => {
    expect(await session.close()).toEqual([]);
  });
  return session;
}

/** The settings panel of the open studio. */
export const panel = (page: Page) => page.getByRole("complementary", { name: "Settings panel" });

/** Opens a file in a studio (1 image, 2 video, 3 audio) through its home's import key. */
export async function openStudioFile(page: Page, studio: 1 | 2 | 3, importLabel: string, path?: string) {
  if (path) await page.evaluate((p) => window.__corvelMock!.setNextPickedFile(p), path);
  await page.keyboard.press(`Control+${studio}`);
  await page.getByRole("button", { name: importLabel }).click();
  await panel(page).waitFor();
}

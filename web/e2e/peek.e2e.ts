import { test } from "vitest";
import { openApp, startHarness } from "./harness";
test("peek", async () => {
  const h = await startHarness();
  const { page, errors } = await openApp(h);
  await page.waitForFunction(() => (window as any).__corvelAppReady === true);
  await page.waitForTimeout(300);
  await page.screenshot({ path: "/tmp/home.png" });
  const g = await openApp(h, "?gallery=1");
  await g.page.waitForTimeout(500);
  await g.page.screenshot({ path: "/tmp/gallery.png", fullPage: true });
  console.log(errors, g.errors);
  await h.close();
});

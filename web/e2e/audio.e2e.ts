// The audio studio's waveform stage worked end to end in preview mode.
import type { Locator } from "playwright-core";
import { describe, expect, it } from "vitest";
import { openStudioFile, useAppSession } from "./harness";

const session = useAppSession();

const text = async (l: Locator) => (await l.textContent())?.trim() ?? "";
const seconds = (mmss: string) => mmss.split(":").reduce((sum, part) => sum * 60 + Number(part), 0);

describe("audio waveform stage in preview mode", () => {
  it("keeps the ruler on the waveform's time scale when zoomed out past Fit, and its labels seek there", async () => {
    const page = await session.open();
    await openStudioFile(page, 3, "Import audio…");
    const wave = page.getByRole("img", { name: "Source waveform" });
    const ruler = page.locator(".ty-ruler");
    const duration = 10;
    const fitted = (await wave.boundingBox())!.width;
    for (let i = 0; i < 4; i++) await page.getByRole("button", { name: "Zoom out" }).click();
    // Four steps out from Fit: the 10 s recording takes 1 ÷ 1.25⁴ of the lanes.
    await page.waitForFunction((w) => document.querySelector<HTMLElement>(".ty-lane__canvas")!.getBoundingClientRect().width < w * 0.5, fitted);
    const pps = (await wave.boundingBox())!.width / duration;
    const rulerBox = (await ruler.boundingBox())!;
    const waveBox = (await wave.boundingBox())!;
    const ticks = await ruler.locator(".ty-ruler__tick").evaluateAll((els) =>
      els.map((el) => ({ text: el.textContent ?? "", left: el.getBoundingClientRect().left, end: el.classList.contains("is-end") })),
    );
    expect(ticks.length).toBeGreaterThan(1);
    for (const t of ticks.filter((t) => !t.end)) {
      // A label starts at its tick, which sits where that time is drawn on the lane.
      expect(Math.abs(t.left - (waveBox.x + seconds(t.text) * pps))).toBeLessThan(2);
      expect(t.left).toBeLessThanOrEqual(rulerBox.x + waveBox.width + 1);
    }
    // Pressing a label seeks to its own time.
    const label = ruler.locator(".ty-ruler__tick:not(.is-end)").last();
    const at = seconds(await text(label));
    const box = (await label.boundingBox())!;
    await page.mouse.click(box.x + 1, box.y + box.height / 2);
    const shown = (await text(page.getByTestId("audio-time"))).split(" / ")[0];
    expect(Math.abs(seconds(shown) - at)).toBeLessThan(0.2);
  });
});

import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { glyph } from "./dotFont";
import { snapFader } from "./Fader";
import { KeyGroup } from "./KeyGroup";
import { LedDisplay } from "./LedDisplay";
import { blockDensities, cometDensities } from "./ProgressBar";

describe("progress blocks", () => {
  it.each([
    [0, [0, 0, 0, 0, 0, 0, 0, 0]],
    [25, [4, 4, 3, 2, 1, 0, 0, 0]],
    [30, [4, 4, 4, 3, 2, 1, 0, 0]],
    [90, [4, 4, 4, 4, 4, 4, 4, 4]],
    [85, [4, 4, 4, 4, 4, 4, 4, 3]],
    [100, [4, 4, 4, 4, 4, 4, 4, 4]],
    [140, [4, 4, 4, 4, 4, 4, 4, 4]],
  ])("%d%% of 8 blocks", (value, expected) => expect(blockDensities(value, 8)).toEqual(expected));

  it("draws a four-block comet that fades behind its head", () => {
    expect(cometDensities(4, 6)).toEqual([0, 1, 2, 3, 4, 0]);
    expect(cometDensities(0, 6)).toEqual([4, 0, 0, 0, 0, 0]);
    expect(cometDensities(12, 6)).toEqual([0, 0, 0, 0, 0, 0]);
  });
});

describe("kit", () => {
  it.each([
    [63.4, 60, 100, 1, 63],
    [101, 60, 100, 1, 100],
    [7, 0, 100, 5, 5],
    [8, 0, 100, 5, 10],
    [0.37, 0.1, 1, 0.1, 0.4],
  ])("fader snaps %d within %d…%d by %d to %d", (v, min, max, step, out) => expect(snapFader(v, min, max, step)).toBe(out));

  it("reads lower case as capitals and unknown characters as ?", () => {
    expect(glyph("a")).toEqual(glyph("A"));
    expect(glyph("#")).toEqual(glyph("?"));
    expect(glyph(".")[0]).toHaveLength(1);
  });

  it("names an LED readout by label, value and unit", () => {
    render(<LedDisplay value={7} digits={3} fill="zero" label="Frame" unit="fps" />);
    expect(screen.getByRole("img", { name: "Frame 7 fps" })).toBeTruthy();
  });

  it("moves a key group with the arrows, skipping disabled keys and wrapping around", () => {
    function Group() {
      const [v, setV] = useState("a");
      return (
        <KeyGroup
          label="Pick"
          value={v}
          onChange={setV}
          options={[
            { value: "a", label: "A" },
            { value: "b", label: "B", disabled: true, tooltip: "Not now" },
            { value: "c", label: "C" },
          ]}
        />
      );
    }
    render(<Group />);
    const checked = () => screen.getAllByRole("radio").find((r) => r.getAttribute("aria-checked") === "true")!.textContent;
    fireEvent.keyDown(screen.getByRole("radio", { name: "A" }), { key: "ArrowRight" });
    expect(checked()).toBe("C");
    fireEvent.keyDown(screen.getByRole("radio", { name: "C" }), { key: "ArrowRight" });
    expect(checked()).toBe("A");
    fireEvent.click(screen.getByRole("radio", { name: "B" }));
    expect(checked()).toBe("A");
    expect(screen.getByRole("radio", { name: "B" }).getAttribute("title")).toBe("Not now");
  });
});

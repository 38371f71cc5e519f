import { describe, expect, it } from "vitest";
import type { FileInfo } from "../bridge/contract";
import { initialState, type StoreState } from "../store/state";
import { shortcutFor, type KeyLike } from "./shortcuts";

const ctrl = (key: string): KeyLike => ({ key, ctrlKey: true, metaKey: false });
const plain = (key: string, code = ""): KeyLike => ({ key, code, ctrlKey: false, metaKey: false });
const file = { id: "f", module: "image", width: 10, height: 10 } as unknown as FileInfo;

function state(patch: Partial<StoreState> = {}): StoreState {
  return { ...initialState(), ready: true, ...patch };
}
const inWorkspace = (studio: "image" | "video" | "audio", zoom: "fit" | number = "fit", fit = 100) => {
  const s = state({ activeStudio: studio });
  s.fitZoom = { ...s.fitZoom, [studio]: fit };
  s.workspaces = { ...s.workspaces, [studio]: { ...s.workspaces[studio], file: { ...file, module: studio } } };
  s.studioView = { ...s.studioView, [studio]: "workspace" };
  s.viewer = { ...s.viewer, [studio]: { ...s.viewer[studio], zoom } };
  return s;
};

describe("shortcuts", () => {
  it("Mod+O imports into the active studio from its home", () => {
    expect(shortcutFor(ctrl("o"), state({ activeStudio: "video" }), false, false)).toEqual({
      type: "import",
      studio: "video",
      openStudio: false,
      from: "home",
    });
  });

  it("Mod+O in settings returns to the last studio and imports there", () => {
    const s = state({ screen: "settings", activeStudio: "image" });
    s.settings = { ...s.settings, lastStudio: "audio" };
    expect(shortcutFor(ctrl("O"), s, false, false)).toEqual({ type: "import", studio: "audio", openStudio: true, from: "home" });
  });

  it("Mod+O from a workspace asks the back end", () => {
    expect(shortcutFor(ctrl("o"), inWorkspace("image"), false, false)).toMatchObject({ from: "workspace" });
  });

  it.each([
    ["a required update", state({ updateRequired: { installed: "1", required: "2", download: "2", url: "" } }), false],
    ["an open dialog", state({ dialogs: [{ kind: "licenses" }] }), false],
    ["a text field", state(), true],
  ])("does nothing during %s", (_n, s, editable) => {
    expect(shortcutFor(ctrl("o"), s, false, editable)).toBeNull();
    expect(shortcutFor(ctrl("1"), s, false, editable)).toBeNull();
  });

  it("uses Command on macOS and Control elsewhere, never both", () => {
    expect(shortcutFor({ key: "2", ctrlKey: false, metaKey: true }, state(), true, false)).toEqual({ type: "studio", studio: "video" });
    expect(shortcutFor({ key: "2", ctrlKey: true, metaKey: false }, state(), true, false)).toBeNull();
    expect(shortcutFor({ key: "2", ctrlKey: true, metaKey: true }, state(), false, false)).toBeNull();
  });

  it("Mod+E opens the export only from a workspace with a file", () => {
    expect(shortcutFor(ctrl("e"), state(), false, false)).toBeNull();
    const noFile = state();
    noFile.studioView = { ...noFile.studioView, image: "workspace" };
    expect(shortcutFor(ctrl("e"), noFile, false, false)).toBeNull();
    expect(shortcutFor(ctrl("e"), inWorkspace("image"), false, false)).toEqual({ type: "export", studio: "image", openStudio: false });
  });

  it.each([
    ["+", "image", "fit", 100, 125],
    ["=", "image", 790, 100, 800],
    ["-", "video", 20, 100, 10],
    ["0", "image", 300, 100, "fit"],
    ["1", "video", "fit", 100, 100],
    // At Fit the steps start from the zoom the fitted picture is drawn at.
    ["-", "image", "fit", 9.625, "fit"],
    ["+", "image", "fit", 9.625, 34.625],
    ["+", "video", "fit", 192.5, 217.5],
    ["-", "video", "fit", 192.5, 167.5],
    ["+", "audio", "fit", 40, 50],
    ["+", "audio", 180, 100, 200],
    ["-", "audio", 1.1, 100, 1],
    // A long recording fitted below 1 px/s: zoom out keeps Fit rather than enlarging it.
    ["-", "audio", "fit", 0.125, "fit"],
    ["-", "audio", "fit", 15, 12],
  ] as const)("%s in the %s workspace at %s (fit %s) zooms to %s", (key, studio, from, fit, to) => {
    expect(shortcutFor(plain(key), inWorkspace(studio, from, fit), false, false)).toMatchObject({ type: "zoom", zoom: to });
  });

  it("Space toggles playback in video and audio only; zoom keys need a workspace", () => {
    expect(shortcutFor(plain(" ", "Space"), inWorkspace("video"), false, false)).toEqual({ type: "playback", medium: "video" });
    expect(shortcutFor(plain(" ", "Space"), inWorkspace("image"), false, false)).toBeNull();
    expect(shortcutFor(plain("+"), state(), false, false)).toBeNull();
  });
});

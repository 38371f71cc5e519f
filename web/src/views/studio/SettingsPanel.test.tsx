import { screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { FeatureAvailability, FileInfo } from "../../bridge/contract";
import { initialState } from "../../store/state";
import { renderWithStore, storeWith } from "../../test-support/store";
import { SettingsPanel } from "./SettingsPanel";

const TOO_LARGE = "Too large to upscale — the result would exceed 16384 px or 200 MP.";
const CHECKING = "Checking feature availability…";

const image = {
  module: "image",
  id: "f1",
  path: "/p/big.png",
  name: "big.png",
  width: 5000,
  height: 4000,
  sizeBytes: 1000,
  format: "png",
  megapixels: 20,
  hasAlpha: false,
  display: { url: "asset://d.png", width: 500, height: 400 },
} as FileInfo;

const upscale = (scale: 2 | 4, enabled: boolean): FeatureAvailability => ({
  options: { feature: "upscale", scale },
  enabled,
  disabledReason: enabled ? null : TOO_LARGE,
  modelId: scale === 2 ? "upscale-photo-2x" : "upscale-photo-4x",
  modelDownloaded: true,
  outputWidth: 5000 * scale,
  outputHeight: 4000 * scale,
  estimateSeconds: null,
});

async function scaleNoteWith(features: FeatureAvailability[] | Error) {
  const workspaces = initialState().workspaces;
  workspaces.image = { ...workspaces.image, file: image };
  let getFeatures: unknown = features;
  if (features instanceof Error) {
    const refused = Promise.reject(features);
    refused.catch(() => {});
    getFeatures = refused;
  }
  const store = storeWith({ workspaces }, { getFeatures });
  await renderWithStore(store, <SettingsPanel studio="image" />);
  await store.reloadFeatures("image").catch(() => {});
  return { tooLarge: screen.queryByText(TOO_LARGE) !== null, checking: screen.queryByText(CHECKING) !== null };
}

describe("image scale note", () => {
  it.each([
    ["an empty feature list (still loading)", [] as FeatureAvailability[], { tooLarge: false, checking: true }],
    ["a feature list that failed to load", new Error("no answer"), { tooLarge: false, checking: true }],
    ["upscale entries that are all disabled", [upscale(2, false), upscale(4, false)], { tooLarge: true, checking: false }],
    ["an enabled upscale entry", [upscale(2, true), upscale(4, false)], { tooLarge: false, checking: false }],
  ])("with %s", async (_case, features, expected) => {
    expect(await scaleNoteWith(features)).toEqual(expected);
  });
});

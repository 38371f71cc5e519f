import { describe, expect, it } from "vitest";
import { createBridge, type Transport } from "./bridge";
import { makeError, normalizeError } from "./errors";
import { normalizePaths } from "./paths";

const toUrl = (p: string) => `asset://localhost/${encodeURIComponent(p)}`;

describe("path normalisation", () => {
  it("rewrites local paths in path members only", () => {
    const input = {
      file: {
        path: "/home/me/a.png",
        display: { url: "/tmp/a-source.png", width: 10, height: 5 },
        playbackUrl: "/home/me/clip.mp4",
        sourcePlaybackUrl: "asset://localhost/already",
        processedPlaybackUrl: "https://example.org/x.wav",
        vocalsPlaybackUrl: null,
        musicPlaybackUrl: "blob:abc",
      },
      exportCompare: { url: "data:image/png;base64,AAAA", width: 1, height: 1 },
      link: { url: "/not/a/picture" },
      list: [{ url: "C:\\pics\\b.png", width: 1, height: 2 }],
    };
    const out = normalizePaths(input, toUrl);
    expect(out.file.path).toBe("/home/me/a.png");
    expect(out.file.display.url).toBe(toUrl("/tmp/a-source.png"));
    expect(out.file.playbackUrl).toBe(toUrl("/home/me/clip.mp4"));
    expect(out.file.sourcePlaybackUrl).toBe("asset://localhost/already");
    expect(out.file.processedPlaybackUrl).toBe("https://example.org/x.wav");
    expect(out.file.vocalsPlaybackUrl).toBeNull();
    expect(out.file.musicPlaybackUrl).toBe("blob:abc");
    expect(out.exportCompare.url).toBe("data:image/png;base64,AAAA");
    expect(out.link.url).toBe("/not/a/picture");
    expect(out.list[0].url).toBe(toUrl("C:\\pics\\b.png"));
    expect(input.file.display.url).toBe("/tmp/a-source.png");
  });
});

describe("error normalisation", () => {
  const record = { code: "E_DISK_FULL", message: "Not enough free space in this folder.", action: "Choose another folder" };
  it.each([
    ["an error record", record, record],
    ["a JSON string of an error record", JSON.stringify(record), record],
    ["a record without action is not one", { code: "E_X", message: "m" }, null],
    ["plain text", "invalid args `request` for command export_file: command export_file missing required key request", null],
    ["a JSON string of a string", JSON.stringify("Command nope not found"), null],
    ["undefined", undefined, null],
  ])("%s", (_n, value, expected) => {
    const out = normalizeError(value);
    if (expected) expect(out).toEqual(expected);
    else {
      expect(out.code).toBe("E_INTERNAL");
      expect(out.detail).toBe("IPC transport failed.");
      expect(out.action).toBe("Open logs folder");
      expect(out.message).toMatch(/^Something went wrong \(code E_INTERNAL-[0-9a-f-]{36}\)\. Your file wasn't changed\.$/);
    }
  });

  it("fills the catalogue's templates", () => {
    expect(makeError("E_MODEL_MISSING").message).toBe("This feature needs a one-time download (2 MB).");
    expect(makeError("E_MODEL_MISSING", undefined, { size: "838 KB" }).message).toBe("This feature needs a one-time download (838 KB).");
    expect("detail" in makeError("E_DISK_FULL")).toBe(false);
    expect(makeError("E_GPU_UNSUPPORTED").action).toBeNull();
  });
});

describe("bridge envelope", () => {
  function fake(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
    const calls: [string, Record<string, unknown>][] = [];
    const transport: Transport = {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return answer(cmd, args);
      },
      listen: async () => () => {},
      assetUrl: (p) => `asset:${p}`,
    };
    return { bridge: createBridge(transport), calls };
  }

  it("sends {} without a request and {request} with one, and rewrites answers", async () => {
    const { bridge, calls } = fake((cmd) => (cmd === "get_features" ? [{ url: "/t.png", width: 1, height: 1 }] : null));
    await bridge.listModels();
    const features = (await bridge.getFeatures({ module: "image" })) as unknown as { url: string }[];
    expect(calls).toEqual([
      ["list_models", {}],
      ["get_features", { request: { module: "image" } }],
    ]);
    expect(features[0].url).toBe("asset:/t.png");
  });

  it("rejects with an error record", async () => {
    const { bridge } = fake(() => {
      throw "not json at all";
    });
    await expect(bridge.clearHistory()).rejects.toMatchObject({ code: "E_INTERNAL", detail: "IPC transport failed." });
  });
});

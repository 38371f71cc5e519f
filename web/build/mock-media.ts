// Generates the two sample media files of the browser preview mode with Debian's ffmpeg, so that no
// recording or clip from anywhere else ends up in the page. The build emits them under /mock/; the
// development server makes them on first request.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Plugin } from "vite";

const FFMPEG = "/usr/bin/ffmpeg";

/** ffmpeg arguments of each sample, by its path under the page root. */
export const MOCK_MEDIA: Record<string, string[]> = {
  // A mono 44.1 kHz "recording": a voice-like warble with a pause of a second and a half every 2.5 s,
  // so pause trimming and the waveform lanes have something to show.
  "mock/sample.wav": [
    "-f", "lavfi",
    "-i", "aevalsrc=0.45*sin(2*PI*(180+40*sin(2*PI*0.7*t))*t)*(0.6+0.4*sin(2*PI*4*t))*lt(mod(t\\,2.5)\\,1.0):s=44100:d=10",
    "-ac", "1", "-c:a", "pcm_s16le",
  ],
  // A muted 1280 × 720, 30 fps, 12 s clip matching the simulated video's properties.
  "mock/playback-clip.mp4": [
    "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=12",
    "-c:v", "libx264", "-preset", "veryfast", "-crf", "38", "-pix_fmt", "yuv420p",
    "-profile:v", "main", "-movflags", "+faststart", "-an",
  ],
};

export function generateMockMedia(name: string): Buffer {
  const args = MOCK_MEDIA[name];
  if (!args) throw new Error(`unknown sample ${name}`);
  const dir = mkdtempSync(join(tmpdir(), "corvel-mock-"));
  try {
    const out = join(dir, name.split("/").pop()!);
    execFileSync(FFMPEG, ["-hide_banner", "-loglevel", "error", "-y", ...args, out], { stdio: ["ignore", "ignore", "pipe"] });
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function mockMedia(): Plugin {
  const cache = new Map<string, Buffer>();
  const get = (name: string) => {
    let data = cache.get(name);
    if (!data) {
      data = generateMockMedia(name);
      cache.set(name, data);
    }
    return data;
  };
  return {
    name: "corvel-mock-media",
    generateBundle() {
      for (const name of Object.keys(MOCK_MEDIA)) {
        this.emitFile({ type: "asset", fileName: name, source: get(name) });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = (req.url ?? "").split("?")[0].replace(/^\//, "");
        if (!(name in MOCK_MEDIA)) return next();
        res.setHeader("Content-Type", name.endsWith(".wav") ? "audio/wav" : "video/mp4");
        res.end(get(name));
      });
    },
  };
}

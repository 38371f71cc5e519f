// Pictures and waveforms of the preview mode, made in the page.
import { lastFrame } from "../views/studio/frames";

export const SAMPLE_WAV = "/mock/sample.wav";
export const PLAYBACK_CLIP = "/mock/playback-clip.mp4";

function canvas(w: number, h: number): CanvasRenderingContext2D | null {
  if (typeof document === "undefined" || typeof navigator === "undefined" || /jsdom/i.test(navigator.userAgent)) return null;
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  return c.getContext("2d");
}

const url = (ctx: CanvasRenderingContext2D | null) => (ctx ? ctx.canvas.toDataURL("image/png") : "");

/** A landscape of hills under a sky, drawn with a hue per file so different files look different. */
export function drawPicture(seed: number, label: string, enhanced = false): string {
  const ctx = canvas(480, 320);
  if (!ctx) return "";
  const hue = seed % 360;
  const sky = ctx.createLinearGradient(0, 0, 0, 320);
  sky.addColorStop(0, `hsl(${hue}, 55%, ${enhanced ? 62 : 50}%)`);
  sky.addColorStop(1, `hsl(${(hue + 40) % 360}, 45%, ${enhanced ? 28 : 20}%)`);
  ctx.fillStyle = sky;
  ctx.fillRect(0, 0, 480, 320);
  ctx.fillStyle = `hsl(${(hue + 180) % 360}, 40%, ${enhanced ? 32 : 24}%)`;
  ctx.beginPath();
  ctx.moveTo(0, 320);
  for (let x = 0; x <= 480; x += 16) ctx.lineTo(x, 220 + 30 * Math.sin((x + seed) / 60));
  ctx.lineTo(480, 320);
  ctx.fill();
  if (!enhanced) {
    // The source looks a little noisy next to its enhanced version.
    for (let i = 0; i < 1500; i++) {
      ctx.fillStyle = `rgba(255,255,255,${((i * 7919) % 100) / 1000})`;
      ctx.fillRect((i * 131) % 480, (i * 71) % 320, 2, 2);
    }
  }
  ctx.fillStyle = "rgba(0,0,0,0.55)";
  ctx.fillRect(0, 280, 480, 40);
  ctx.fillStyle = "#edeef0";
  ctx.font = "16px monospace";
  ctx.fillText(label, 12, 306);
  return url(ctx);
}

/** Decodes a 16-bit PCM WAV file to mono samples. */
export function decodeWav(data: ArrayBuffer): { samples: Float32Array; sampleRate: number } {
  const v = new DataView(data);
  let pos = 12;
  let channels = 1;
  let sampleRate = 44100;
  let bits = 16;
  while (pos + 8 <= v.byteLength) {
    const id = String.fromCharCode(v.getUint8(pos), v.getUint8(pos + 1), v.getUint8(pos + 2), v.getUint8(pos + 3));
    const size = v.getUint32(pos + 4, true);
    const body = pos + 8;
    if (id === "fmt ") {
      channels = v.getUint16(body + 2, true);
      sampleRate = v.getUint32(body + 4, true);
      bits = v.getUint16(body + 14, true);
    } else if (id === "data" && bits === 16) {
      const frames = Math.floor(Math.min(size, v.byteLength - body) / (2 * channels));
      const samples = new Float32Array(frames);
      for (let i = 0; i < frames; i++) {
        let sum = 0;
        for (let c = 0; c < channels; c++) sum += v.getInt16(body + (i * channels + c) * 2, true) / 32768;
        samples[i] = sum / channels;
      }
      return { samples, sampleRate };
    }
    pos = body + size + (size % 2);
  }
  return { samples: new Float32Array(0), sampleRate };
}

/** Minimum and maximum per bucket over a time range (2 × buckets values, 0 where empty). */
export function peaksFor(samples: Float32Array, sampleRate: number, startSec: number, endSec: number, buckets: number): number[] {
  const out = new Array<number>(buckets * 2).fill(0);
  const start = Math.max(0, Math.floor(startSec * sampleRate));
  const end = Math.min(samples.length, Math.ceil(endSec * sampleRate));
  if (end <= start || buckets <= 0) return out;
  const per = (end - start) / buckets;
  for (let b = 0; b < buckets; b++) {
    const from = Math.floor(start + b * per);
    const to = Math.min(end, Math.floor(start + (b + 1) * per));
    if (to <= from) continue;
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = from; i < to; i++) {
      if (samples[i] < lo) lo = samples[i];
      if (samples[i] > hi) hi = samples[i];
    }
    out[b * 2] = lo;
    out[b * 2 + 1] = hi;
  }
  return out;
}

/** A one-pole low-pass copy (the "vocals") and its remainder (the "music"). */
export function splitStems(samples: Float32Array): { vocals: Float32Array; music: Float32Array } {
  const vocals = new Float32Array(samples.length);
  const music = new Float32Array(samples.length);
  let y = 0;
  for (let i = 0; i < samples.length; i++) {
    y += 0.08 * (samples[i] - y);
    vocals[i] = y;
    music[i] = samples[i] - y;
  }
  return { vocals, music };
}

/** A playable 16-bit mono WAV copy of samples, as an address the page can load. */
export function wavBlobUrl(samples: Float32Array, sampleRate: number): string {
  if (typeof URL.createObjectURL !== "function") return "";
  const data = new DataView(new ArrayBuffer(44 + samples.length * 2));
  const text = (at: number, t: string) => [...t].forEach((c, i) => data.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  data.setUint32(4, 36 + samples.length * 2, true);
  text(8, "WAVEfmt ");
  data.setUint32(16, 16, true);
  data.setUint16(20, 1, true);
  data.setUint16(22, 1, true);
  data.setUint32(24, sampleRate, true);
  data.setUint32(28, sampleRate * 2, true);
  data.setUint16(32, 2, true);
  data.setUint16(34, 16, true);
  text(36, "data");
  data.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) data.setInt16(44 + i * 2, Math.max(-1, Math.min(1, samples[i])) * 32767, true);
  return URL.createObjectURL(new Blob([data.buffer], { type: "audio/wav" }));
}

/** The 320 × 120 waveform picture of a recording. */
export function drawWaveform(samples: Float32Array, color = "#3dffa2"): string {
  const ctx = canvas(320, 120);
  if (!ctx) return "";
  ctx.fillStyle = "#0a0b0c";
  ctx.fillRect(0, 0, 320, 120);
  ctx.fillStyle = color;
  const peaks = peaksFor(samples, 1, 0, samples.length, 320);
  for (let x = 0; x < 320; x++) {
    const lo = peaks[x * 2];
    const hi = peaks[x * 2 + 1];
    ctx.fillRect(x, 60 - hi * 56, 1, Math.max(1, (hi - lo) * 56));
  }
  return url(ctx);
}

/** The number written on a generated frame, counted as the frame picker counts: "frame 0 / 359". */
export const frameCaption = (index: number, frameCount: number) => `frame ${index} / ${lastFrame(frameCount)}`;

/** A video frame: the picture of the file with the frame number on it. */
export function drawFrame(seed: number, index: number, frameCount: number, enhanced = false): string {
  return drawPicture(seed + index, frameCaption(index, frameCount), enhanced);
}

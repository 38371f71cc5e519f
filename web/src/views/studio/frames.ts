// Frame numbers and times of the open video.
import type { VideoFileInfo } from "../../bridge/contract";

type Rate = Pick<VideoFileInfo, "fpsNumerator" | "fpsDenominator">;

/** Seconds per frame; 30 fps when the file gives no rate. */
export const frameDuration = (file: Rate) =>
  file.fpsNumerator > 0 && file.fpsDenominator > 0 ? file.fpsDenominator / file.fpsNumerator : 1 / 30;

export const frameTime = (index: number, file: Rate) => index * frameDuration(file);

export const lastFrame = (frameCount: number) => Math.max(0, frameCount - 1);

/** The frame shown at a media time: the nearest one, within the video. */
export const frameAt = (time: number, file: Rate & { frameCount: number }) =>
  Math.min(lastFrame(file.frameCount), Math.max(0, Math.round(time / frameDuration(file))));

/** The type the web view must be able to play for the video's codec. */
export const playableTypes = (codec: VideoFileInfo["videoCodec"]) =>
  codec === "h264" ? ['video/mp4; codecs="avc1.42E01E"'] : ['video/mp4; codecs="hvc1"', 'video/mp4; codecs="hev1"'];

/** A frame index kept within the video. */
export const clampFrame = (index: number, frameCount: number) => Math.min(lastFrame(frameCount), Math.max(0, Math.round(index)));

/** The frame a step key goes to, counted from the frame the picker shows now. */
export const stepFrame = (from: number, by: number, frameCount: number) => clampFrame(from + by, frameCount);

/** A frame of one open video. */
export interface FrameWish {
  fileId: string;
  index: number;
}

/**
 * Frame extraction requests of the picker. One request is on its way at a time, so the back end
 * stores the frames in the order they were picked and the last answer is always the newest pick;
 * picks made meanwhile only move `wanted`, and the answer asks for it if it is not the one answered.
 */
export interface FrameRequests {
  /** The frame the picker shows: the newest pick. */
  wanted: FrameWish | null;
  /** The request on its way, if any. */
  asking: FrameWish | null;
}

const sameWish = (a: FrameWish | null, b: FrameWish | null) => a !== null && b !== null && a.fileId === b.fileId && a.index === b.index;

/** Picking a frame: what to ask for now (null while a request is on its way). */
export function pickFrame(s: FrameRequests, wish: FrameWish): { state: FrameRequests; ask: FrameWish | null } {
  if (s.asking) return { state: { wanted: wish, asking: s.asking }, ask: null };
  return { state: { wanted: wish, asking: wish }, ask: wish };
}

/** The answer (or failure) of the request on its way arrived: what to ask for next. */
export function frameAnswered(s: FrameRequests): { state: FrameRequests; ask: FrameWish | null } {
  if (s.wanted && !sameWish(s.wanted, s.asking)) return { state: { wanted: s.wanted, asking: s.wanted }, ask: s.wanted };
  return { state: { wanted: s.wanted, asking: null }, ask: null };
}

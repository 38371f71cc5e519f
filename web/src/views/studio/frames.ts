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

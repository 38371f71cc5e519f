// Muted playback of the open video in the viewer, following the frame picker.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { VideoFileInfo } from "../../bridge/contract";
import { useStore } from "../../store/StoreProvider";
import { frameAt, frameDuration, frameTime, lastFrame, playableTypes } from "./frames";

export interface VideoPlayback {
  available: boolean;
  playing: boolean;
  /** The frame the picker shows: the selected one, or the one playing. */
  shownIndex: number;
  /** Media time while playing, else null. */
  mediaTime: number | null;
  /**
   * True from a stop until `release`: the paused video still shows the frame it stopped at, so the
   * viewer keeps it up until the still picture of the picked frame is there.
   */
  held: boolean;
  release(): void;
  toggle(): void;
  /** Stops playing and gives the frame it stopped at (null when it was not playing). */
  stop(): number | null;
}

type FrameCallbackVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: () => void) => number;
  cancelVideoFrameCallback?: (id: number) => void;
};

/**
 * Plays the video muted in the element of `video` and reports its frames; pausing selects the frame
 * it stopped at with `select`. The still frame of the picker is shown whenever it does not play.
 */
export function useVideoPlayback(file: VideoFileInfo | null, frameIndex: number, select: (index: number) => void, video: RefObject<HTMLVideoElement>): VideoPlayback {
  const { store } = useStore();
  const [available, setAvailable] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [mediaTime, setMediaTime] = useState<number | null>(null);
  const [held, setHeld] = useState(false);
  const attempt = useRef(0);
  const url = file?.playbackUrl ?? null;
  const fileId = file?.id ?? null;
  const codec = file?.videoCodec ?? "h264";

  const halt = useCallback(() => {
    attempt.current++;
    video.current?.pause();
    setPlaying(false);
    setMediaTime(null);
  }, [video]);

  // Whether the web view can play this file: its codec, then its metadata.
  useEffect(() => {
    halt();
    setHeld(false);
    setAvailable(false);
    if (!fileId || !url) return;
    const probe = document.createElement("video");
    if (!playableTypes(codec).some((t) => probe.canPlayType(t) !== "")) return;
    let live = true;
    probe.muted = true;
    probe.preload = "metadata";
    probe.crossOrigin = "anonymous";
    probe.onloadedmetadata = () => live && setAvailable(true);
    probe.onerror = () => live && setAvailable(false);
    probe.src = url;
    return () => {
      live = false;
      probe.onloadedmetadata = null;
      probe.onerror = null;
      probe.removeAttribute("src");
      probe.load();
    };
  }, [fileId, codec, url, halt]);

  const stop = useCallback((): number | null => {
    const v = video.current;
    if (!playing || !v || !file) return null;
    const index = frameAt(v.currentTime, file);
    halt();
    setHeld(true);
    return index;
  }, [playing, video, file, halt]);

  const play = useCallback(async () => {
    const v = video.current;
    if (!v || !file || !available) return;
    const mine = ++attempt.current;
    const duration = Number.isFinite(v.duration) && v.duration > 0 ? v.duration : file.durationSeconds;
    v.muted = true;
    v.currentTime = Math.max(0, Math.min(frameTime(frameIndex, file), duration - 0.001));
    setMediaTime(v.currentTime);
    setPlaying(true);
    setHeld(false);
    try {
      await v.play();
    } catch {
      if (mine !== attempt.current) return;
      halt();
      setHeld(false);
      setAvailable(false);
    }
  }, [video, file, available, frameIndex, halt]);

  const toggle = useCallback(() => {
    if (playing) {
      const index = stop();
      if (index !== null) select(index);
    } else void play();
  }, [playing, stop, select, play]);

  // While playing: follow every presented frame; stop at the last one.
  useEffect(() => {
    const v = video.current as FrameCallbackVideo | null;
    if (!playing || !v || !file) return;
    let handle = 0;
    let live = true;
    const onFrame = () => {
      if (!live) return;
      const duration = Number.isFinite(v.duration) && v.duration > 0 ? v.duration : file.durationSeconds;
      if (v.currentTime >= duration - frameDuration(file) / 2 || v.ended) {
        const last = lastFrame(file.frameCount);
        v.pause();
        v.currentTime = frameTime(last, file);
        halt();
        setHeld(true);
        select(last);
        return;
      }
      setMediaTime(v.currentTime);
      if (v.requestVideoFrameCallback) handle = v.requestVideoFrameCallback(onFrame);
    };
    const onError = () => {
      halt();
      setHeld(false);
      setAvailable(false);
    };
    v.addEventListener("error", onError);
    if (v.requestVideoFrameCallback) handle = v.requestVideoFrameCallback(onFrame);
    else v.addEventListener("timeupdate", onFrame);
    return () => {
      live = false;
      v.removeEventListener("error", onError);
      v.removeEventListener("timeupdate", onFrame);
      if (handle && v.cancelVideoFrameCallback) v.cancelVideoFrameCallback(handle);
    };
  }, [playing, video, file, halt, select]);

  // Space reaches playback through the store while it is possible.
  const latest = useRef(toggle);
  latest.current = toggle;
  useEffect(() => {
    if (!available) return;
    store.registerVideoPlaybackToggle(() => latest.current());
    return () => store.registerVideoPlaybackToggle(null);
  }, [available, store]);

  const shownIndex = playing && mediaTime !== null && file ? frameAt(mediaTime, file) : frameIndex;
  const release = useCallback(() => setHeld(false), []);
  return { available, playing, shownIndex, mediaTime, held, release, toggle, stop };
}

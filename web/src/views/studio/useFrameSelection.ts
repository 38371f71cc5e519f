// The frame the video studio shows: the picker's pick, and the extracted picture that goes with it.
import { useCallback, useEffect, useRef, useState } from "react";
import type { DisplayImage, Studio, VideoFileInfo } from "../../bridge/contract";
import type { AppStore } from "../../store/store";
import { clampFrame, frameAnswered, pickFrame, stepFrame, type FrameRequests, type FrameWish } from "./frames";

/** An extracted frame picture of an open video. */
export interface ShownFrame {
  fileId: string;
  index: number;
  display: DisplayImage;
  timecode: string;
}

export interface FrameSelection {
  /** The picked frame: what the picker shows while the video does not play. */
  target: number;
  /** The extracted picture last answered, which may still be on its way to `target`. */
  frame: ShownFrame | null;
  select(index: number): void;
  /** Moves by whole frames from the newest pick, not from an answer still on its way. */
  step(by: number): void;
}

/**
 * Follows the workspace's frame and the picks of the frame picker. Picks move the picker at once;
 * their pictures are asked for one at a time, so answers arrive in the order of the picks and the
 * workspace ends on the newest one.
 */
export function useFrameSelection(store: AppStore, studio: Studio, video: VideoFileInfo | null, workspaceFrame: number): FrameSelection {
  const [frame, setFrame] = useState<ShownFrame | null>(null);
  const [target, setTarget] = useState(workspaceFrame);
  const requests = useRef<FrameRequests>({ wanted: null, asking: null });
  const shown = useRef<ShownFrame | null>(null);
  const videoId = video?.id ?? null;
  const frameCount = video?.frameCount ?? 0;

  const ask = useCallback(
    async (wish: FrameWish) => {
      const answer = await store.extractVideoFrame(studio, wish.index, wish.fileId);
      if (answer && answer.fileId === wish.fileId) {
        shown.current = { fileId: answer.fileId, index: answer.frameIndex, display: answer.display, timecode: answer.timecode };
        setFrame(shown.current);
      }
      const wanted = requests.current.wanted;
      if (!answer && wanted && wanted.fileId === wish.fileId && wanted.index === wish.index) {
        // A failed extraction keeps the previous picture; the picker goes back to it.
        const back = shown.current?.fileId === wish.fileId ? shown.current.index : 0;
        requests.current = { wanted: { fileId: wish.fileId, index: back }, asking: null };
        setTarget(back);
        return;
      }
      const next = frameAnswered(requests.current);
      requests.current = next.state;
      if (next.ask) void ask(next.ask);
    },
    [store, studio],
  );

  const pick = useCallback(
    (wish: FrameWish) => {
      const next = pickFrame(requests.current, wish);
      requests.current = next.state;
      setTarget(wish.index);
      if (next.ask) void ask(next.ask);
    },
    [ask],
  );

  const select = useCallback(
    (index: number) => {
      if (videoId) pick({ fileId: videoId, index: clampFrame(index, frameCount) });
    },
    [pick, videoId, frameCount],
  );
  const step = useCallback(
    (by: number) => {
      const wanted = requests.current.wanted;
      if (videoId) pick({ fileId: videoId, index: stepFrame(wanted?.fileId === videoId ? wanted.index : target, by, frameCount) });
    },
    [pick, videoId, frameCount, target],
  );

  // Another file, or the workspace moved to another frame by itself (not by an answer to a pick).
  useEffect(() => {
    if (!videoId) return;
    const { wanted, asking } = requests.current;
    if (wanted?.fileId === videoId && (asking !== null || wanted.index === workspaceFrame)) return;
    pick({ fileId: videoId, index: workspaceFrame });
  }, [videoId, workspaceFrame, pick]);

  return { target, frame, select, step };
}

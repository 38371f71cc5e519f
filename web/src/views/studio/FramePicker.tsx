import type { VideoFileInfo, Workspace } from "../../bridge/contract";
import { sameOptions } from "../../bridge/options";
import { formatCount, formatTimecode } from "../../format/labels";
import { Button } from "../../kit";
import { frameTime, lastFrame, stepFrame } from "./frames";
import type { FrameSelection } from "./useFrameSelection";
import type { VideoPlayback } from "./useVideoPlayback";

/** Picks the frame that previews are made for, and plays the video muted. */
export function FramePicker({ file, ws, playback, frames }: { file: VideoFileInfo; ws: Workspace; playback: VideoPlayback; frames: FrameSelection }) {
  const last = lastFrame(file.frameCount);
  const index = playback.shownIndex;
  const time = playback.mediaTime ?? frameTime(index, file);
  /** Steps and scrubbing stop playback first and count from the frame it stopped at. */
  const step = (by: number) => {
    const stopped = playback.stop();
    if (stopped === null) frames.step(by);
    else frames.select(stepFrame(stopped, by, file.frameCount));
  };
  const scrub = (to: number) => {
    playback.stop();
    frames.select(to);
  };
  const p = ws.preview;
  const note = p
    ? p.frameIndex === ws.frameIndex && p.frameIndex === index && sameOptions(p.options, ws.options)
      ? `Preview frame at ${formatTimecode(frameTime(ws.frameIndex, file))}`
      : "A single frame can't show flicker between frames. Check the exported video."
    : null;
  const playLabel = playback.playing ? "Pause (Space)" : "Play (Space)";
  return (
    <section className="ty-frames ty-panel" aria-label="Frame picker">
      <header className="ty-frames__head">
        <h2 className="ty-label">Frame picker</h2>
        <span className="ty-grille" aria-hidden="true" />
        <span className="ty-note">Muted playback · no sound</span>
      </header>
      <div className="ty-frames__row">
        <div className="ty-screen ty-frames__time">
          <span className="ty-data ty-warn">{formatTimecode(time)}</span>
          <span className="ty-data">
            Frame {formatCount(index)} / {formatCount(last)}
          </span>
        </div>
        <Button size="sm" aria-label="Previous frame" disabled={index <= 0} onClick={() => step(-1)}>
          ◀ 1 frame
        </Button>
        <Button
          variant="primary"
          aria-label={playLabel}
          pressed={playback.playing}
          disabled={!playback.available}
          title={!playback.available ? "Playback isn't available for this file." : `${playLabel} · muted`}
          onClick={playback.toggle}
        >
          {playback.playing ? "❚❚" : "▶"}
        </Button>
        <Button size="sm" aria-label="Next frame" disabled={index >= last} onClick={() => step(1)}>
          1 frame ▶
        </Button>
        <div className="ty-frames__scrub">
          <input
            type="range"
            min={0}
            max={last}
            step={1}
            value={index}
            aria-label="Scrub video frames"
            onChange={(e) => scrub(Number(e.target.value))}
          />
          <span className="ty-frames__grip" style={{ left: `${last > 0 ? (index / last) * 100 : 0}%` }} aria-hidden="true" />
        </div>
        <span className="ty-data">{formatTimecode(file.durationSeconds)}</span>
      </div>
      {note && <p className="ty-note">{note}</p>}
    </section>
  );
}

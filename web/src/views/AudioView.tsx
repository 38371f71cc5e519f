import { useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { AudioFileInfo, JobProgress, TrimPause } from "../bridge/contract";
import { featureName, formatTimecode, formatWhen, studioTitle } from "../format/labels";
import { isEditable } from "../kit/focus";
import { useElementSize } from "../kit/useElementSize";
import { StudioBanners, ToolbarNote } from "./StudioBanners";
import { ActivityMatrix, Button, cx, KeyGroup, LedDisplay, ProgressBar } from "../kit";
import { useStore } from "../store/StoreProvider";
import { lanesFor, listenLabel, listenOptions, nextListenMode, trimSummary, unavailableListenText, type ListenMode } from "./audio/listen";
import {
  cutsOf,
  displayedDuration,
  displayedTime,
  effectivePps,
  laneHeight,
  rulerLabels,
  rulerTicks,
  scrollKeeping,
  shortDuration,
  sourceTime,
  unitsAsSeconds,
  visibleRange,
  wheelPps,
  zoomInPps,
  zoomOutPps,
} from "./audio/timeline";
import { useAudioGraph, type SourceUrls } from "./audio/useAudioGraph";
import { WaveformLane } from "./audio/WaveformLane";
import { SettingsPanel } from "./studio/SettingsPanel";
import { wheelDelta } from "./studio/zoom";
import { studioJob } from "./StudioView";

const STEP_SECONDS = 5;

function AudioBottomBar({ job, file }: { job: JobProgress | null; file: AudioFileInfo }) {
  const { store } = useStore();
  if (!job) {
    return (
      <footer className="ty-footer ty-studio__bottom">
        <ActivityMatrix state="idle" columns={8} rows={2} dot={4} gap={2} label="Ready" />
        <span className="ty-label">Ready · local</span>
        <span className="ty-label">{studioTitle("audio")}</span>
      </footer>
    );
  }
  const secs = (units: number) => formatTimecode(unitsAsSeconds(units, job.unit, file.sampleRate, file.channels));
  const progress =
    `${secs(job.doneUnits)} / ${secs(job.totalUnits)}` + (job.etaSeconds !== null && job.etaSeconds !== undefined ? ` · ${Math.ceil(job.etaSeconds)} s remaining` : "");
  const label =
    job.phase === "loadingModel"
      ? "Loading AI model…"
      : job.type === "export"
        ? `Exporting… · ${progress}`
        : job.type === "preview"
          ? `${featureName(job.feature ?? "denoise")} preview · ${progress}`
          : "Downloading…";
  return (
    <footer className="ty-footer ty-studio__bottom">
      <ActivityMatrix state="active" columns={8} rows={2} dot={4} gap={2} label={label} />
      <span className="ty-label">{label}</span>
      <ProgressBar value={job.percent} blocks={20} variant={job.type === "preview" ? "screen" : "panel"} />
      <Button size="sm" onClick={() => void store.cancelJob()}>
        Cancel
      </Button>
    </footer>
  );
}

/** The workspace of the audio studio: waveform lanes, A/B listening, pause trimming. */
export function AudioView() {
  const { store, state } = useStore();
  const ws = state.workspaces.audio;
  const file = ws.file as AudioFileInfo;
  const view = state.viewer.audio;
  const duration = file.durationSeconds;
  const job = studioJob(state.job, state.jobBusy, "audio");

  const options = listenOptions(ws);
  const [mode, setMode] = useState<ListenMode>("original");
  const listen = nextListenMode(mode, options);
  useEffect(() => {
    if (listen !== mode) setMode(listen);
  }, [listen, mode]);

  const compare = ws.exportCompare;
  const [noteDismissedFor, setNoteDismissedFor] = useState<string | null>(null);
  const lanes = lanesFor(ws);
  const cuts = useMemo(() => cutsOf(ws.trimPauses), [ws.trimPauses]);
  const listenCuts = listen === "trimmed" ? cuts : [];
  const summary = trimSummary(ws, duration);

  // Playback sources: the stems when the separation made them, else the result or the earlier export.
  const urls: SourceUrls = { original: file.sourcePlaybackUrl };
  if (file.vocalsPlaybackUrl && file.musicPlaybackUrl) {
    urls.vocals = file.vocalsPlaybackUrl;
    urls.music = file.musicPlaybackUrl;
  } else {
    const enhanced = compare?.playbackUrl ?? file.processedPlaybackUrl;
    if (enhanced) urls.enhanced = enhanced;
  }
  const comparing = listen === "enhanced" && compare?.durationSeconds !== undefined;
  const endDuration = comparing ? compare!.durationSeconds! : duration;
  const graph = useAudioGraph(file.id, urls, listen, listenCuts, duration, endDuration);

  const shownPosition = listen === "trimmed" ? displayedTime(graph.position, cuts) : graph.position;
  const shownDuration = listen === "trimmed" ? displayedDuration(duration, cuts) : comparing ? endDuration : duration;
  const seekShown = (t: number) => graph.seek(listen === "trimmed" ? sourceTime(t, cuts, duration) : t);
  const step = (by: number) => seekShown(Math.min(shownDuration, Math.max(0, shownPosition + by)));

  // Space reaches the player through the store; arrows and "a" are this view's own keys.
  const latest = useRef({ toggle: graph.toggle, step, options, listen });
  latest.current = { toggle: graph.toggle, step, options, listen };
  useEffect(() => {
    store.registerAudioPlaybackToggle(() => latest.current.toggle());
    return () => store.registerAudioPlaybackToggle(null);
  }, [store]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = store.getState();
      // A key a control already used (arrows in a radio group or on a fader) is not the player's.
      if (e.defaultPrevented || s.dialogs.length > 0 || s.updateRequired || s.screen !== null || isEditable(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      const { step: go, options: opts, listen: now } = latest.current;
      if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
        e.preventDefault();
        go(e.key === "ArrowLeft" ? -STEP_SECONDS : STEP_SECONDS);
      } else if ((e.key === "a" || e.key === "A") && opts.length >= 2) {
        e.preventDefault();
        setMode(opts[(opts.indexOf(now) + 1) % opts.length]);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store]);

  // Lanes, zoom and scroll.
  const area = useElementSize<HTMLDivElement>({ width: 0, height: 0 });
  const width = area.size.width;
  const pps = effectivePps(view.zoom, width, duration);
  const scroll = view.pan.x;
  const { start, end } = visibleRange(scroll, width, pps, duration);
  const height = laneHeight(area.size.height, lanes.length);
  const setZoom = (zoom: number | "fit", pan = scroll) => store.setViewer("audio", { zoom, pan: { x: Math.max(0, pan), y: 0 } });

  const stage = useRef<HTMLDivElement>(null);
  // The zoom shortcuts step from what a fitted recording is drawn at, which only the lanes know.
  const fit = effectivePps("fit", width, duration);
  useLayoutEffect(() => {
    store.setFitZoom("audio", fit);
  }, [store, fit]);

  const live = useRef({ zoom: view.zoom, pps, scroll, width });
  live.current = { zoom: view.zoom, pps, scroll, width };
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const { zoom, pps: now, scroll: at, width: w } = live.current;
      const lanesBox = area.element?.getBoundingClientRect();
      const x = lanesBox ? Math.min(w, Math.max(0, e.clientX - lanesBox.left)) : w / 2;
      const next = wheelPps(zoom, now, wheelDelta(e.deltaY, e.deltaMode));
      if (next === "fit" || Math.abs(next - now) < 1e-9) return;
      store.setViewer("audio", { zoom: next, pan: { x: scrollKeeping(at + x / now, x, next), y: 0 } });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [store, area.element]);

  const drag = useRef<{ x: number; scroll: number } | null>(null);
  const onStageDown = (e: ReactPointerEvent) => {
    if ((e.target as Element).closest("canvas, .ty-ruler, button, input")) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, scroll };
  };
  const onStageMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (d) store.setViewer("audio", { pan: { x: Math.max(0, d.scroll - (e.clientX - d.x) / pps), y: 0 } });
  };
  const rulerSeek = (e: ReactPointerEvent) => {
    const r = e.currentTarget.getBoundingClientRect();
    graph.seek(start + (e.clientX - r.left) / pps);
  };
  const labels = rulerLabels(rulerTicks(start, end, duration, width / pps), width, (t) => shortDuration(t.time, duration));
  const playheadX = (graph.position - scroll) * pps;
  const togglePause = (p: TrimPause) => void store.setTrimPause(p.id, !p.kept);

  // The note is dismissed for one comparison only: a later retry shows it again.
  const showNote = compare && noteDismissedFor !== (compare.playbackUrl ?? compare.url);

  return (
    <div className="ty-studio ty-audio" data-studio="audio">
      <StudioBanners studio="audio" />
      <div className="ty-studio__main">
        <div className="ty-studio__column">
          <div className="ty-studio__toolbar">
            <Button size="sm" title="Back to Audio home — your file stays open" onClick={() => store.goHome("audio")}>
              ◂ Audio home
            </Button>
            <span className="ty-menu__divider" aria-hidden="true" />
            {options.length > 0 ? (
              <>
                <KeyGroup<ListenMode> label="Listen to" size="sm" value={listen} onChange={setMode} options={options.map((o) => ({ value: o, label: listenLabel(o, ws) }))} />
                <ToolbarNote text="A / B switches at the same moment · keeps playing" />
              </>
            ) : (
              <ToolbarNote text={unavailableListenText(ws)} muted />
            )}
            <div className="ty-studio__zoom">
              <Button size="sm" className="ty-icon" aria-label="Zoom out" onClick={() => setZoom(zoomOutPps(view.zoom, pps))}>
                −
              </Button>
              <LedDisplay label="Zoom" value={view.zoom === "fit" ? "FIT" : `${Math.round(pps)} px/s`} cell={3} color="amber" />
              <Button size="sm" className="ty-icon" aria-label="Zoom in" onClick={() => setZoom(zoomInPps(view.zoom, pps))}>
                +
              </Button>
              <Button size="sm" onClick={() => setZoom("fit", 0)}>
                Fit
              </Button>
            </div>
          </div>
          {showNote && (
            <div className="ty-banner ty-note-banner" data-kind="retry">
              <span className="ty-banner-tag ty-banner-tag--info">RETRY</span>
              <span className="ty-banner__text">
                Comparing the original with your export from <strong>{formatWhen(compare.exportedAt)}</strong>. Its settings are restored —
                change them and Generate Preview to try again.
              </span>
              <Button size="sm" className="ty-icon" aria-label="Dismiss" onClick={() => setNoteDismissedFor(compare.playbackUrl ?? compare.url)}>
                ×
              </Button>
            </div>
          )}
          {summary && (
            <p className="ty-trimsum ty-data" role="status">
              {summary.count} {summary.count === 1 ? "pause" : "pauses"} cut · saves {shortDuration(summary.saved, summary.saved)} ·{" "}
              {shortDuration(duration, duration)} → {shortDuration(summary.trimmed, summary.trimmed)}
            </p>
          )}
          <div ref={stage} className="ty-wavestage ty-bezel" onPointerDown={onStageDown} onPointerMove={onStageMove} onPointerUp={() => (drag.current = null)}>
            <div
              className="ty-ruler"
              onPointerDown={(e) => {
                e.currentTarget.setPointerCapture?.(e.pointerId);
                rulerSeek(e);
              }}
              onPointerMove={(e) => e.buttons === 1 && rulerSeek(e)}
            >
              {labels.map((t) => (
                <span key={t.time} className={cx("ty-ruler__tick ty-data", t.end && "is-end")} style={{ left: `${t.at * 100}%` }}>
                  {t.text}
                </span>
              ))}
            </div>
            <div ref={area.ref} className="ty-lanes">
              {width > 0 &&
                lanes.map((l) => (
                  <WaveformLane
                    key={l.key}
                    fileId={file.id}
                    lane={l}
                    width={width}
                    height={height}
                    duration={duration}
                    pps={pps}
                    scroll={scroll}
                    highlighted={options.length > 0 && l.heard.includes(listen)}
                    listening={options.length > 0 && l.named.includes(listen)}
                    pauses={ws.trimPauses}
                    onSeek={graph.seek}
                    onTogglePause={togglePause}
                  />
                ))}
              {playheadX >= 0 && playheadX <= width && <span className="ty-playhead" style={{ left: playheadX }} aria-hidden="true" />}
            </div>
          </div>
          <div className="ty-transport ty-panel">
            <Button size="sm" aria-label="Back 5 seconds" onClick={() => step(-STEP_SECONDS)}>
              ◀◀
            </Button>
            <Button variant="primary" aria-label={graph.playing ? "Pause" : "Play"} pressed={graph.playing} onClick={graph.toggle}>
              {graph.playing ? "❚❚" : "▶"}
            </Button>
            <Button size="sm" aria-label="Forward 5 seconds" onClick={() => step(STEP_SECONDS)}>
              ▶▶
            </Button>
            <span className="ty-screen ty-transport__time ty-data" data-testid="audio-time">
              {formatTimecode(shownPosition)} / {formatTimecode(shownDuration)}
            </span>
            <input
              type="range"
              className="ty-transport__slider"
              min={0}
              max={1000}
              step={1}
              aria-label="Position"
              value={shownDuration > 0 ? Math.round((shownPosition / shownDuration) * 1000) : 0}
              onChange={(e) => seekShown((Number(e.target.value) / 1000) * shownDuration)}
            />
            <ToolbarNote text="Space play / pause · ← → 5 s" />
          </div>
        </div>
        <SettingsPanel studio="audio" />
      </div>
      <AudioBottomBar job={job} file={file} />
    </div>
  );
}

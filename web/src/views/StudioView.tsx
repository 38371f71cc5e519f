import { useEffect, useRef } from "react";
import type { DisplayImage, JobProgress, Studio, VideoFileInfo, Workspace } from "../bridge/contract";
import {
  enhancedLabel,
  featureName,
  formatCount,
  formatWhen,
  optionsShortLabel,
  settingValue,
  studioTitle,
  studioWord,
} from "../format/labels";
import { StudioBanners, ToolbarNote } from "./StudioBanners";
import { ActivityMatrix, Button, cx, KeyGroup, LedDisplay, ProgressBar } from "../kit";
import type { ViewerSettings } from "../store/state";
import { useStore } from "../store/StoreProvider";
import { FramePicker } from "./studio/FramePicker";
import { comparisonFor, previewCurrent } from "./studio/panel";
import { SettingsPanel } from "./studio/SettingsPanel";
import { useFrameSelection } from "./studio/useFrameSelection";
import { useVideoPlayback } from "./studio/useVideoPlayback";
import { Viewer } from "./studio/Viewer";
import { zoomIn, zoomOut } from "./studio/zoom";

const WORKING: Record<string, string> = { upscale: "UPSCALING", denoise: "DENOISING", sharpen: "SHARPENING", deblur: "DEBLURRING" };

/** The job of this studio that the view follows: its own jobs, and downloads while it is shown. */
export function studioJob(job: JobProgress | null, busy: boolean, studio: Studio): JobProgress | null {
  if (!job || !busy) return null;
  return job.module === studio || job.type === "download" ? job : null;
}

/** The running preview job's panel over the dimmed viewer. */
function PreviewOverlay({ studio, ws, job, onCancel }: { studio: Studio; ws: Workspace; job: JobProgress; onCancel: () => void }) {
  const label =
    job.phase === "loadingModel"
      ? "LOADING MODEL"
      : studio === "video"
        ? `${job.feature ? featureName(job.feature).toUpperCase() : "PREVIEW"} LOCALLY`
        : `${WORKING[job.feature ?? ""] ?? "PREVIEW"} LOCALLY`;
  return (
    <div className="ty-overlay ty-panel" role="status" aria-label="Preview">
      <h2 className="ty-overlay__title">Preview</h2>
      <span className="ty-label">Whole image · full res</span>
      <div className="ty-overlay__readouts">
        <span className="ty-screen ty-readout-box">
          <span className="ty-data">{label}</span>
          <span className="ty-readout">{Math.round(job.percent)}%</span>
        </span>
        <span className="ty-screen ty-readout-box">
          <span className="ty-label">{ws.options.feature === "upscale" ? "Scale" : "Strength"}</span>
          <span className="ty-data">{settingValue(ws.options).toUpperCase()}</span>
        </span>
      </div>
      <ProgressBar value={job.percent} blocks={20} variant="screen" />
      <span className="ty-data">
        {job.unit === "frames" ? "Frame" : "Tile"} {formatCount(job.doneUnits)} / {formatCount(job.totalUnits)}
      </span>
      <span className="ty-note">Your file is not changed</span>
      <Button size="sm" onClick={onCancel}>
        Cancel
      </Button>
    </div>
  );
}

function BottomBar({ studio, ws, job }: { studio: Studio; ws: Workspace; job: JobProgress | null }) {
  const { store, state } = useStore();
  const matrix = (s: "idle" | "active", label: string) => <ActivityMatrix state={s} columns={8} rows={2} dot={4} gap={2} label={label} />;
  let body;
  if (job) {
    const label =
      job.phase === "loadingModel"
        ? "Loading AI model…"
        : job.type === "export"
          ? "Exporting…"
          : job.type === "preview"
            ? `${job.feature ? featureName(job.feature) : "Preview"} preview · ${job.unit === "frames" ? "frame" : "tile"} ${formatCount(job.doneUnits)} of ${formatCount(job.totalUnits)}`
            : "Downloading…";
    body = (
      <>
        {matrix("active", label)}
        <span className="ty-label">{label}</span>
        <ProgressBar value={job.percent} blocks={20} variant={job.type === "preview" ? "screen" : "panel"} />
        <Button size="sm" onClick={() => void store.cancelJob()}>
          Cancel
        </Button>
        {job.type === "preview" && <span className="ty-note">Zoom and pan still work</span>}
      </>
    );
  } else if (ws.previewOutdated && ws.preview) {
    body = (
      <>
        {matrix("idle", "Outdated preview")}
        <span className="ty-label">Outdated preview kept for this file</span>
        <span className="ty-note">Both sides show the same area · drag to pan</span>
      </>
    );
  } else if (previewCurrent(studio, ws) && state.lastCompletedPreview?.module === studio && ws.file) {
    const done = state.lastCompletedPreview;
    const factor = ws.options.feature === "upscale" ? ws.options.scale : 1;
    body = (
      <>
        {matrix("idle", "Preview complete")}
        <span className="ty-label">
          Preview done · {done.doneUnits} / {done.totalUnits} {done.unit}
        </span>
        <span className="ty-data">
          {ws.file.width * factor} × {ws.file.height * factor}
          {factor === 1 ? " · same size" : ""}
        </span>
        <span className="ty-note">100% = 1 enhanced px per screen px · double-click: Fit / 100%</span>
      </>
    );
  } else {
    body = (
      <>
        {matrix("idle", "Ready")}
        <span className="ty-label">Ready · local</span>
        <span className="ty-label">{studioTitle(studio)}</span>
      </>
    );
  }
  return <footer className="ty-footer ty-studio__bottom">{body}</footer>;
}

function Toolbar({ studio, comparing, modeUsable, exportRunning }: { studio: Studio; comparing: boolean; modeUsable: boolean; exportRunning: boolean }) {
  const { store, state } = useStore();
  const view = state.viewer[studio];
  const fit = state.fitZoom[studio];
  const word = studioWord(studio);
  const setZoom = (zoom: ViewerSettings["zoom"]) => store.setViewer(studio, { zoom });
  return (
    <div className="ty-studio__toolbar">
      <Button size="sm" title={`Back to ${word} home — your file stays open`} onClick={() => store.goHome(studio)}>
        ◂ {word} home
      </Button>
      <KeyGroup<ViewerSettings["mode"] | "">
        label="Comparison mode"
        size="sm"
        value={modeUsable ? view.mode : ""}
        onChange={(mode) => mode && store.setViewer(studio, { mode })}
        options={[
          { value: "split", label: "Split", disabled: !modeUsable },
          { value: "side", label: "Side by side", disabled: !modeUsable },
        ]}
      />
      {!comparing && <ToolbarNote text="Comparison appears after a preview" />}
      {exportRunning && <ToolbarNote text="The export keeps running if you leave. Follow it in History." />}
      <div className="ty-studio__zoom">
        <Button size="sm" className="ty-icon" aria-label="Zoom out" onClick={() => setZoom(zoomOut(view.zoom, fit))}>
          −
        </Button>
        <LedDisplay label="Zoom" value={view.zoom === "fit" ? "Fit" : `${Math.round(view.zoom)}%`} cell={3} color="amber" />
        <Button size="sm" className="ty-icon" aria-label="Zoom in" onClick={() => setZoom(zoomIn(view.zoom, fit))}>
          +
        </Button>
        <Button size="sm" pressed={view.zoom === "fit"} onClick={() => setZoom("fit")}>
          Fit
        </Button>
        <Button size="sm" pressed={view.zoom === 100} onClick={() => setZoom(100)}>
          100%
        </Button>
      </div>
    </div>
  );
}

/** The workspace of the image or video studio with its open file. */
export function StudioView({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const ws = state.workspaces[studio];
  const file = ws.file!;
  const video = file.module === "video" ? (file as VideoFileInfo) : null;
  const job = studioJob(state.job, state.jobBusy, studio);
  const previewJob = job && job.type === "preview" && job.module === studio ? job : null;
  const exportRunning = Boolean(job && job.type === "export" && job.module === studio);

  // The still picture: the file's own for an image, the extracted frame of the picked one for a video.
  const frames = useFrameSelection(store, studio, video, ws.frameIndex);
  const { frame, target } = frames;
  const videoRef = useRef<HTMLVideoElement>(null);
  const playback = useVideoPlayback(video, target, frames.select, videoRef);
  const videoId = video?.id ?? null;
  // The picture, the picker and the workspace all name the picked frame (nothing is on its way).
  const frameSettled = video !== null && frame?.fileId === videoId && frame.index === target && ws.frameIndex === target;
  // After a pause the stopped video stays up until the still picture of the picked frame is there.
  const { held, release } = playback;
  useEffect(() => {
    if (held && frameSettled) release();
  }, [held, frameSettled, release]);
  const videoShown = playback.playing || held;

  const source: DisplayImage | null = video ? (frame?.fileId === video.id ? frame.display : null) : file.display;
  const comparison = videoShown || (video && !frameSettled) ? null : comparisonFor(studio, ws, source);
  const outdatedShown = Boolean(comparison?.preview && ws.previewOutdated);
  const enhancedStamp = comparison?.label ?? (comparison?.preview ? enhancedLabel(comparison.preview.options) : "Enhanced");
  const sourceStamp = video && frame?.fileId === video.id && frame.timecode ? `Source · ${frame.timecode}` : null;
  const note = ws.exportCompare && !state.retryNoteDismissed[studio];

  return (
    <div className="ty-studio" data-studio={studio}>
      <StudioBanners studio={studio} />
      <div className="ty-studio__main">
        <div className="ty-studio__column">
          <Toolbar studio={studio} comparing={comparison !== null} modeUsable={comparison !== null && !previewJob && !videoShown} exportRunning={exportRunning} />
          {note && ws.exportCompare && (
            <div className="ty-banner ty-note-banner" data-kind="retry">
              <span className="ty-banner-tag ty-banner-tag--info">RETRY</span>
              <span className="ty-banner__text">
                Comparing the original with your export from <strong>{formatWhen(ws.exportCompare.exportedAt)}</strong>. Its settings are
                restored — change them and Generate Preview to try again.
              </span>
              <Button size="sm" className="ty-icon" aria-label="Dismiss" onClick={() => store.dismissRetryNote(studio)}>
                ×
              </Button>
            </div>
          )}
          {ws.previewOutdated && ws.preview && (
            <div className="ty-banner ty-note-banner" data-kind="outdated">
              <span className="ty-banner-tag ty-banner-tag--warn">OUTDATED</span>
              <span className="ty-banner__text">
                <strong>Outdated preview</strong> · made with {optionsShortLabel(ws.preview.options)}. Current setting: {settingValue(ws.options)}.
              </span>
              <Button size="sm" variant="primary" onClick={() => void store.generatePreview(studio, video ? target : undefined)}>
                Update Preview
              </Button>
            </div>
          )}
          <div className={cx("ty-studio__stage ty-bezel", outdatedShown && "is-outdated")}>
            <Viewer
              studio={studio}
              fileKey={file.id}
              source={source}
              comparison={comparison}
              enhancedStamp={enhancedStamp}
              outdated={outdatedShown}
              sourceStamp={sourceStamp}
              video={video?.playbackUrl ? { ref: videoRef, url: video.playbackUrl, playing: videoShown } : null}
              dimmed={previewJob !== null}
            >
              {previewJob && <PreviewOverlay studio={studio} ws={ws} job={previewJob} onCancel={() => void store.cancelJob()} />}
            </Viewer>
          </div>
          {video && <FramePicker file={video} ws={ws} playback={playback} frames={frames} />}
        </div>
        <SettingsPanel studio={studio} pickedFrame={video ? target : undefined} />
      </div>
      <BottomBar studio={studio} ws={ws} job={job} />
    </div>
  );
}

import { useEffect, useState } from "react";
import type { ExportDefaults, ExportFormat, Studio } from "../bridge/contract";
import { formatBytes, formatMinutes, formatName, formatTimecode, optionsTag, pathTail } from "../format/labels";
import { Button, Dialog, Fader, KeyGroup } from "../kit";
import { useStore } from "../store/StoreProvider";
import {
  AUDIO_BITRATES,
  AUDIO_FORMATS,
  audioExportEstimate,
  exportNotices,
  exportRequest,
  IMAGE_FORMATS,
  takesQuality,
  TRANSPARENCY_NOTE,
  transparencyApplies,
  WEBP_LIMIT_NOTE,
  webpAllowed,
} from "./exportRules";
import { panelBlockReason, previewMatches } from "./studio/panel";

const TITLES: Record<Studio, string> = { image: "Export image", video: "Export video", audio: "Export audio" };

function Readout({ label, children, accent }: { label: string; children: React.ReactNode; accent?: boolean }) {
  return (
    <span className="ty-screen ty-readout-box">
      <span className="ty-label">{label}</span>
      <span className={accent ? "ty-data ty-accent" : "ty-data"}>{children}</span>
    </span>
  );
}

/** Collects format, quality, name and folder for the open file of a studio and starts the export. */
export function ExportDialog({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const ws = state.workspaces[studio];
  const file = ws.file;
  const [defaults, setDefaults] = useState<ExportDefaults | null>(null);
  const [format, setFormat] = useState<ExportFormat>("png");
  const [quality, setQuality] = useState(90);
  const [name, setName] = useState("");
  const [folder, setFolder] = useState("");
  useEffect(() => {
    let live = true;
    store.getExportDefaults(studio).then(
      (d) => {
        if (!live) return;
        setDefaults(d);
        setFormat(d.format);
        setQuality(d.quality ?? 90);
        setName(d.name);
        setFolder(d.folder.path);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [store, studio]);

  const reason = panelBlockReason(studio, ws, state.features[studio], state.jobBusy);
  const white = transparencyApplies(studio, file, format);
  const title = TITLES[studio];
  if (!defaults) {
    return (
      <Dialog title={title} onClose={store.closeDialog}>
        <p className="ty-note">Loading export settings…</p>
      </Dialog>
    );
  }
  const start = () => void store.exportFile(exportRequest(studio, defaults, { format, quality, name, folder }, file));
  const webpOk = webpAllowed(defaults.outputWidth, defaults.outputHeight);
  // The dialog has no frame picker: only an image export reuses its preview, a video's processes every frame.
  const notices = exportNotices(studio, defaults, previewMatches(studio, ws, null), format);
  const channels = file?.module === "audio" ? file.channels : 0;
  const audioEstimate = studio === "audio" ? audioExportEstimate(defaults, file, format, quality) : null;
  return (
    <Dialog title={title} onClose={store.closeDialog} className="ty-export">
      <div className="ty-readouts">
        {studio === "audio" ? (
          defaults.durationSeconds !== null && <Readout label="Length">{formatTimecode(defaults.durationSeconds)}</Readout>
        ) : (
          <Readout label="Output px">
            {defaults.outputWidth}×{defaults.outputHeight}
          </Readout>
        )}
        <Readout label="Feature" accent>
          {optionsTag(ws.options)}
        </Readout>
      </div>
      {studio === "image" && (
        <div className="ty-xgroup">
          <span className="ty-label">Format</span>
          <KeyGroup<ExportFormat>
            label="Format"
            size="sm"
            value={format}
            onChange={setFormat}
            options={IMAGE_FORMATS.map((f) => ({
              value: f,
              label: formatName(f),
              disabled: f === "webp" && !webpOk,
              tooltip: f === "webp" && !webpOk ? WEBP_LIMIT_NOTE : undefined,
            }))}
          />
          {takesQuality(format) && (
            <div className="ty-xquality">
              <Fader label="Quality" value={quality} min={60} max={100} step={1} ticks={0} length={480} onChange={setQuality} />
              <div className="ty-xquality__ends ty-note">
                <span>60 · smaller</span>
                <span>100 · best</span>
              </div>
            </div>
          )}
        </div>
      )}
      {studio === "audio" && (
        <>
          <div className="ty-xgroup">
            <span className="ty-label">Format</span>
            <KeyGroup<ExportFormat> label="Format" size="sm" value={format} onChange={setFormat} options={AUDIO_FORMATS.map((f) => ({ value: f, label: formatName(f) }))} />
          </div>
          {takesQuality(format) && (
            <div className="ty-xgroup">
              <span className="ty-label">Quality</span>
              <KeyGroup<number>
                label="Quality"
                size="sm"
                value={quality}
                onChange={setQuality}
                options={AUDIO_BITRATES.map((b) => ({ value: b, label: `${b} kbps` }))}
              />
            </div>
          )}
        </>
      )}
      <label className="ty-xgroup">
        <span className="ty-label">File name</span>
        <input className="ty-field" value={name} spellCheck={false} onChange={(e) => setName(e.target.value)} />
      </label>
      <div className="ty-xgroup">
        <span className="ty-label">Folder</span>
        <div className="ty-xrow">
          <span className="ty-field ty-static" title={folder}>
            {pathTail(folder)}
          </span>
          <Button
            size="sm"
            onClick={() =>
              store.pickFolder().then(
                (p) => p && setFolder(p),
                () => {},
              )
            }
          >
            Change…
          </Button>
        </div>
        {defaults.folder.notice && (
          <div className="ty-xnotice">
            <span className="ty-tag ty-tag--warn">Folder</span>
            <span className="ty-note">{defaults.folder.notice}</span>
          </div>
        )}
      </div>
      {studio === "video" && (
        <p className="ty-note ty-data">
          {defaults.outputWidth} × {defaults.outputHeight}
          {defaults.fps !== null && ` · ${defaults.fps.toFixed(2)} fps · ${formatMinutes(defaults.durationSeconds ?? 0)}`}
          {defaults.estimatedSizeBytes !== null && ` · about ${formatBytes(defaults.estimatedSizeBytes)}`}
        </p>
      )}
      {studio === "audio" && file && (
        <p className="ty-note ty-data">
          {defaults.durationSeconds !== null ? formatTimecode(defaults.durationSeconds) : "—"} · {channels === 1 ? "mono" : "stereo"}
          {audioEstimate !== null && ` · about ${formatBytes(audioEstimate)}`}
        </p>
      )}
      <ul className="ty-xnotices">
        {notices.map((n) => (
          <li key={n.text} className="ty-xnotice">
            <span className={n.tag === "REUSE" ? "ty-tag ty-tag--ok" : "ty-tag ty-tag--info"}>{n.tag}</span>
            <span className="ty-note">{n.text}</span>
          </li>
        ))}
      </ul>
      {white && (
        <p className="ty-xnotice ty-warn" role="note">
          {TRANSPARENCY_NOTE}
        </p>
      )}
      <div className="ty-dialog__actions">
        <Button onClick={store.closeDialog}>Cancel</Button>
        <Button variant="primary" disabled={reason !== null} title={reason ?? undefined} onClick={start}>
          {white ? "Export with white background" : "Export"}
        </Button>
      </div>
    </Dialog>
  );
}

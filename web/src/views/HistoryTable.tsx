import { useEffect, useRef } from "react";
import type { FeatureOptions, HistoryEntry, JobProgress, Studio } from "../bridge/contract";
import { formatBytes, formatRemaining, formatTag, formatTimecode, formatWhen, optionsLabel } from "../format/labels";
import { Button, cx, LedDisplay, ProgressBar } from "../kit";
import { useStore } from "../store/StoreProvider";
import { exportProgressText, historyCountLabel } from "./history";
import { BUSY } from "./studio/panel";

/** A row's picture; an audio studio's waveform picture is wider than the cell and is shown whole. */
function Thumb({ url, empty, veiled, studio }: { url: string | null | undefined; empty: string; veiled?: boolean; studio: Studio }) {
  return (
    <span className={cx("ty-thumbbox", veiled && "is-veiled")}>
      {url ? (
        <img className={cx("ty-thumb", studio === "audio" && "ty-thumb--whole")} src={url} alt="" width={56} height={38} />
      ) : (
        <span className="ty-thumb ty-thumb--empty">{empty}</span>
      )}
    </span>
  );
}

/** The export of this studio that is running now, as the first row. */
function RunningRow({ studio, job }: { studio: Studio; job: JobProgress }) {
  const { store, state } = useStore();
  const ws = state.workspaces[studio];
  const file = ws.file;
  const options = ws.preview?.options ?? ws.options;
  const size = !file ? "—" : file.module === "audio" ? formatTimecode(file.durationSeconds) : `${file.width} × ${file.height}`;
  const type = studio === "video" ? "MP4" : studio === "audio" ? (file?.module === "audio" ? file.format.toUpperCase() : "—") : "JPG";
  const percent = Math.round(job.percent);
  const audio = file?.module === "audio" ? file : null;
  return (
    <>
      <tr className="ty-history__running" data-running="true">
        <td>
          <Thumb url={file?.display.url} empty="…" veiled studio={studio} />
        </td>
        <td>
          <div className="ty-history__name">
            Export in progress <span className="ty-tag ty-tag--ok">EXPORTING</span>
          </div>
          <div className="ty-note">{optionsLabel(options)}</div>
        </td>
        <td className="ty-data">{size}</td>
        <td className="ty-data">{type}</td>
        <td className="ty-data ty-num ty-ok">{percent}%</td>
        <td className="ty-data ty-num ty-warn">{formatRemaining(job.etaSeconds) || "—"}</td>
        <td />
      </tr>
      <tr className="ty-history__runline">
        <td colSpan={7}>
          <div className="ty-history__runbar">
            <ProgressBar value={job.percent} blocks={24} variant="screen" label={`Export progress ${percent} percent`} labelHidden />
            <span className="ty-data">{exportProgressText(job, audio?.sampleRate ?? 0, audio?.channels ?? 1)}</span>
            <Button
              size="sm"
              onClick={() => {
                store.openStudio(studio);
                store.setStudioView(studio, "workspace");
              }}
            >
              Open in workspace
            </Button>
            <Button size="sm" onClick={() => void store.cancelJob()}>
              Cancel export
            </Button>
          </div>
        </td>
      </tr>
    </>
  );
}

function EntryRow({ studio, entry, marked }: { studio: Studio; entry: HistoryEntry; marked: boolean }) {
  const { store, state } = useStore();
  const row = useRef<HTMLTableRowElement>(null);
  // The store clears the mark after a few seconds, so the row is seen marked where it scrolled to.
  useEffect(() => {
    if (marked) row.current?.scrollIntoView?.({ block: "center" });
  }, [marked]);
  const missing = entry.exportMissing;
  return (
    <tr ref={row} data-entry={entry.id} className={cx(marked && "is-marked", missing && "is-missing")}>
      <td>
        <Thumb url={entry.thumbnail?.url} empty="?" studio={studio} />
      </td>
      <td>
        <div className={cx("ty-history__name", missing && "is-gone")}>{entry.exportName}</div>
        <div className="ty-note">{missing ? "File moved or deleted" : optionsLabel(entry.options as unknown as FeatureOptions)}</div>
      </td>
      <td className="ty-data">{studio === "audio" ? formatTimecode(entry.outputWidth / 1000) : `${entry.outputWidth} × ${entry.outputHeight}`}</td>
      <td className="ty-data">{formatTag(entry.format)}</td>
      <td className="ty-data ty-num">{formatBytes(entry.sizeBytes)}</td>
      <td className="ty-data ty-num">{formatWhen(entry.createdAt)}</td>
      <td className="ty-history__keycell">
        <div className="ty-history__keys">
          <Button size="sm" disabled={missing} onClick={() => void store.openHistoryTarget(entry, "file")}>
            Open file
          </Button>
          <Button size="sm" disabled={missing} onClick={() => void store.openHistoryTarget(entry, "folder")}>
            Show in folder
          </Button>
          <Button
            size="sm"
            disabled={state.jobBusy || entry.originalMissing}
            title={entry.originalMissing ? "Original not found." : state.jobBusy ? BUSY : undefined}
            onClick={() => void store.retryHistory(entry)}
          >
            Retry
          </Button>
          <Button size="sm" title="Removes this row only. Your exported file stays on disk." onClick={() => void store.removeHistory(entry)}>
            Remove from list
          </Button>
        </div>
      </td>
    </tr>
  );
}

/** The exports of one studio, newest first, with the running export on top. */
export function HistoryTable({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const list = state.history[studio];
  const running = store.runningExportFor(studio) ?? list.runningExport;
  const n = list.entries.length;
  const empty = n === 0 && !running;
  return (
    <section className="ty-history" aria-label="History">
      <header className="ty-history__head">
        <h2 className="ty-label">History</h2>
        <span className="ty-note ty-history__count">{historyCountLabel(n, running !== null)}</span>
        {!empty && <span className="ty-note ty-history__hint">Removing an item only hides it here. The file stays on disk.</span>}
      </header>
      {empty ? (
        <div className="ty-history__empty">
          <LedDisplay value="0" />
          <p className="ty-note">Your exported files will appear here.</p>
        </div>
      ) : (
        <table className="ty-history__table">
          <colgroup>
            <col className="ty-history__col--thumb" />
            <col />
            <col className="ty-history__col--dims" />
            <col className="ty-history__col--type" />
            <col className="ty-history__col--bytes" />
            <col className="ty-history__col--when" />
            <col className="ty-history__col--keys" />
          </colgroup>
          <thead>
            <tr className="ty-label">
              <th>
                <span className="ty-sr">Thumbnail</span>
              </th>
              <th>File</th>
              <th>{studio === "audio" ? "Length" : "Size px"}</th>
              <th>Type</th>
              <th className="ty-num">Size</th>
              <th className="ty-num">Exported</th>
              <th>
                <span className="ty-sr">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {running && <RunningRow studio={studio} job={running} />}
            {list.entries.map((e) => (
              <EntryRow key={e.id} studio={studio} entry={e} marked={e.id === state.markedHistoryId} />
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

import { useEffect, useRef } from "react";
import type { FeatureOptions, Studio } from "../bridge/contract";
import { formatBytes, formatTag, formatTimecode, formatWhen, optionsLabel } from "../format/labels";
import { Button, LedDisplay, ProgressBar } from "../kit";
import { useStore } from "../store/StoreProvider";

/** The exports of one studio, newest first, with the running export on top. */
export function HistoryTable({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const list = state.history[studio];
  const running = list.runningExport ?? store.runningExportFor(studio);
  const marked = useRef<HTMLTableRowElement>(null);
  useEffect(() => {
    if (!state.markedHistoryId) return;
    marked.current?.scrollIntoView?.({ block: "center" });
    store.markHistory(null);
  }, [state.markedHistoryId, store]);
  const n = list.entries.length;
  const count = [running ? "1 in progress" : null, `${n} ${n === 1 ? "export" : "exports"}`].filter(Boolean).join(" · ") + " · newest first";
  return (
    <section className="ty-history" aria-label="History">
      <header className="ty-history__head">
        <h2 className="ty-label">History</h2>
        <span className="ty-note">{count}</span>
      </header>
      {n === 0 && !running ? (
        <div className="ty-history__empty">
          <LedDisplay value="0" />
          <p className="ty-note">Your exported files will appear here.</p>
        </div>
      ) : (
        <table className="ty-history__table">
          <tbody>
            {running && (
              <tr className="ty-history__running">
                <td colSpan={6}>
                  <span className="ty-tag">EXPORTING</span> Export in progress
                  <ProgressBar value={running.percent} variant="screen" label={`Export progress ${Math.round(running.percent)} percent`} />
                </td>
              </tr>
            )}
            {list.entries.map((e) => (
              <tr key={e.id} ref={e.id === state.markedHistoryId ? marked : undefined} data-entry={e.id}>
                <td>{e.thumbnail ? <img className="ty-thumb" src={e.thumbnail.url} alt="" /> : <span className="ty-thumb ty-thumb--empty">?</span>}</td>
                <td>
                  <div className="ty-history__name">{e.exportName}</div>
                  <div className="ty-note">{e.exportMissing ? "File moved or deleted" : optionsLabel(e.options as unknown as FeatureOptions)}</div>
                </td>
                <td className="ty-data">{studio === "audio" ? formatTimecode(e.outputWidth / 1000) : `${e.outputWidth} × ${e.outputHeight}`}</td>
                <td className="ty-data">{formatTag(e.format)}</td>
                <td className="ty-data">{formatBytes(e.sizeBytes)}</td>
                <td className="ty-data">{formatWhen(e.createdAt)}</td>
                <td>
                  <Button size="sm" disabled={e.exportMissing} onClick={() => void store.openHistoryTarget(e, "file")}>
                    Open file
                  </Button>
                  <Button size="sm" disabled={e.exportMissing} onClick={() => void store.openHistoryTarget(e, "folder")}>
                    Show in folder
                  </Button>
                  <Button
                    size="sm"
                    disabled={state.jobBusy || e.originalMissing}
                    title={e.originalMissing ? "Original not found." : state.jobBusy ? "Another job is running." : undefined}
                    onClick={() => void store.retryHistory(e)}
                  >
                    Retry
                  </Button>
                  <Button size="sm" title="Removes this row only. Your exported file stays on disk." onClick={() => void store.removeHistory(e)}>
                    Remove from list
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

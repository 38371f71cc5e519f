import type { Studio } from "../bridge/contract";
import { fileInfoLines, jobLabel, keyHint, optionsLabel, studioTitle, studioWord } from "../format/labels";
import { ActivityMatrix, Button, ProgressBar } from "../kit";
import { BannerStack } from "../frame/BannerStack";
import { blockReason } from "../store/blockReason";
import { useStore } from "../store/StoreProvider";

/**
 * The workspace of a studio with an open file: the file, the chosen feature, preview and export, and
 * the job of this studio. The full viewer, feature keys and audio lanes build on this view.
 */
export function StudioView({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const ws = state.workspaces[studio];
  const file = ws.file!;
  const reason = blockReason(studio, ws, state.features[studio]) ?? (state.jobBusy ? "Another job is running." : null);
  const job = state.job && state.jobBusy && state.job.module === studio ? state.job : null;
  return (
    <div className="ty-studio" data-studio={studio}>
      <BannerStack studio={studio} />
      <div className="ty-studio__toolbar">
        <Button size="sm" title={`Back to ${studioWord(studio)} home — your file stays open`} onClick={() => store.goHome(studio)}>
          ◂ {studioWord(studio)} home
        </Button>
      </div>
      <div className="ty-studio__main">
        <div className="ty-studio__stage ty-bezel">
          {file.display.url && <img src={file.display.url} alt={file.name} className="ty-studio__image" />}
        </div>
        <aside className="ty-studio__panel ty-panel" aria-label="Settings panel">
          <section>
            <h2 className="ty-label">File</h2>
            <p className="ty-studio__filename">{file.name}</p>
            {fileInfoLines(file).map((l) => (
              <p key={l.text} className={l.notice ? "ty-note ty-warn" : "ty-note"}>
                {l.text}
              </p>
            ))}
            <Button
              size="sm"
              disabled={state.jobBusy}
              title={state.jobBusy ? "Another job is running." : `Open another file (${keyHint("O")})`}
              onClick={() => void store.importWorkspacePicker(studio)}
            >
              Open another…
            </Button>
          </section>
          <section>
            <h2 className="ty-label">Feature</h2>
            <p className="ty-data">{optionsLabel(ws.options)}</p>
          </section>
          <div className="ty-studio__foot">
            <Button
              variant="primary"
              disabled={reason !== null}
              title={reason ?? undefined}
              onClick={() => void store.generatePreview(studio)}
            >
              {ws.previewOutdated ? "Update Preview" : "Generate Preview"}
            </Button>
            <Button
              disabled={reason !== null}
              title={reason ?? undefined}
              onClick={(e) => store.openDialog({ kind: "export", module: studio }, e.currentTarget)}
            >
              Export…
            </Button>
          </div>
        </aside>
      </div>
      <footer className="ty-footer ty-studio__bottom">
        {job ? (
          <>
            <ActivityMatrix state="active" columns={8} rows={2} dot={4} gap={2} label={jobLabel(job)} />
            <span className="ty-label">{jobLabel(job)}</span>
            <ProgressBar value={job.percent} blocks={20} variant={job.type === "preview" ? "screen" : "panel"} />
            <Button size="sm" onClick={() => void store.cancelJob()}>
              Cancel
            </Button>
          </>
        ) : (
          <>
            <ActivityMatrix state="idle" columns={8} rows={2} dot={4} gap={2} label="Ready" />
            <span className="ty-label">Ready · local</span>
            <span className="ty-label">{studioTitle(studio)}</span>
          </>
        )}
      </footer>
    </div>
  );
}

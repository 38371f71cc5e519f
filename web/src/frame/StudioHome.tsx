import type { Studio } from "../bridge/contract";
import { keyHint, studioFormats, studioNoun, studioTitle, workspaceStatus } from "../format/labels";
import { Button, cx } from "../kit";
import { useStore } from "../store/StoreProvider";
import { HistoryTable } from "../views/HistoryTable";
import { StudioBanners } from "../views/StudioBanners";

const lowerFirst = (text: string) => text.charAt(0).toLowerCase() + text.slice(1);

/** A studio's start page: import, the first-run card, the open file and the history. */
export function StudioHome({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const ws = state.workspaces[studio];
  const running = store.runningExportFor(studio);
  const allModels = state.models.length > 0 && state.models.every((m) => m.status === "downloaded");
  const audio = studio === "audio";
  const status = workspaceStatus(ws, running);
  const suffix = running ? ` · exporting · ${Math.round(running.percent)}%` : status === "Ready" ? "" : ` · ${lowerFirst(status)}`;
  return (
    <div className="ty-home" data-studio={studio}>
      <div className="ty-home__page">
        <StudioBanners studio={studio} />
        <section className="ty-start ty-panel" onDragOver={(e) => e.preventDefault()}>
          <span className="ty-start-badge ty-screen ty-readout">DROP</span>
          <h1 className="ty-start__title">{audio ? "Start new audio" : `Start a new ${studioNoun(studio)}`}</h1>
          <p className="ty-note">
            {audio
              ? "Drop an audio file anywhere in this window, or import one. Your file is never changed and nothing is uploaded."
              : `Drop ${studio === "image" ? "an image" : "a video"} anywhere in this window, or import one. Your file is never changed and nothing is uploaded.`}
          </p>
          <p className="ty-data ty-start__formats">{studioFormats(studio)}</p>
          <div className="ty-start__keys">
            <Button
              size="lg"
              variant="primary"
              disabled={state.jobBusy}
              title={state.jobBusy ? "Another job is running." : undefined}
              onClick={() => void store.importFromPicker(studio)}
            >
              {audio ? "Import audio…" : `Import ${studioNoun(studio)}…`}
            </Button>
            <kbd className="ty-kbd">{keyHint("O")}</kbd>
          </div>
        </section>
        {!state.settings.modelsCardDismissed && (
          <section className="ty-firstrun ty-banner">
            <span className="ty-banner-tag ty-banner-tag--info">FIRST RUN</span>
            <span className="ty-banner__text">
              AI models are downloaded once, when you first use a feature. To prepare for working offline, use{" "}
              <button
                type="button"
                className="ty-link"
                disabled={allModels}
                title={allModels ? "All models are downloaded." : undefined}
                onClick={(e) => store.openScreen("settings", e.currentTarget, "models")}
              >
                Settings → AI models → Download all
              </button>
              .
            </span>
            <Button size="sm" className="ty-icon" aria-label="Dismiss" onClick={() => void store.patchSettings({ modelsCardDismissed: true })}>
              ×
            </Button>
          </section>
        )}
        {ws.file && (
          <section className="ty-openfile ty-panel">
            {ws.file.display.url ? (
              <img className={cx("ty-thumb", studio === "audio" && "ty-thumb--whole")} src={ws.file.display.url} alt="" width={56} height={38} />
            ) : (
              <span className="ty-thumb ty-thumb--empty">?</span>
            )}
            <span className="ty-label">In the workspace</span>
            <span className="ty-openfile__name">
              {ws.file.name}
              <span className="ty-muted">{suffix}</span>
            </span>
            <Button size="sm" onClick={() => store.setStudioView(studio, "workspace")}>
              Continue ▸
            </Button>
          </section>
        )}
        <HistoryTable studio={studio} />
      </div>
      <footer className="ty-footer ty-label">
        <span>Ready · local</span>
        <span>{studioTitle(studio)}</span>
      </footer>
    </div>
  );
}

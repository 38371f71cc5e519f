import { studioWord } from "../format/labels";
import { Button } from "../kit";
import { useStore } from "../store/StoreProvider";

/**
 * Notices, in a strip below the screen (never over its controls); they stay until dismissed. An
 * "exported" notice belongs to its studio: it shows only there, and ends at the next action there.
 */
export function ToastDock() {
  const { store, state } = useStore();
  const shown = state.toasts.filter((t) => t.kind !== "exported" || (state.screen === null && state.activeStudio === t.module));
  return (
    <div className="ty-toasts" aria-live="polite">
      {shown.map((t) => {
        if (t.kind === "multiDrop") {
          return (
            <div key={t.id} className="ty-toast" data-kind="multiDrop">
              <span className="ty-tag ty-tag--info">NOTICE</span>
              <p>Corvel Studio opens one file at a time.</p>
              <p className="ty-note">Using {t.name}</p>
              <Button size="sm" onClick={() => store.dismissToast(t.id)}>
                Dismiss
              </Button>
            </div>
          );
        }
        if (t.kind === "exported") {
          const { module, entry } = t;
          return (
            <div key={t.id} className="ty-toast" data-kind="exported">
              <div className="ty-toast__head">
                <span className="ty-tag ty-tag--ok">EXPORTED</span>
                <span className="ty-toast__dots" aria-hidden="true" />
                <button type="button" className="ty-cap" aria-label="Dismiss" onClick={() => store.dismissToast(t.id)}>
                  ×
                </button>
              </div>
              <strong className="ty-toast__name">{entry.exportName}</strong>
              <div className="ty-toast__keys">
                <Button size="sm" variant="primary" onClick={() => void store.openHistoryTarget(entry, "file")}>
                  Open file
                </Button>
                <Button size="sm" onClick={() => void store.openHistoryTarget(entry, "folder")}>
                  Show in folder
                </Button>
                <Button
                  size="sm"
                  onClick={() => {
                    store.goHome(module);
                    store.markHistory(entry.id);
                    store.dismissToast(t.id);
                  }}
                >
                  See in history
                </Button>
                <Button
                  size="sm"
                  onClick={() => {
                    store.goHome(module);
                    store.dismissToast(t.id);
                  }}
                >
                  Back to {studioWord(module)} home
                </Button>
              </div>
            </div>
          );
        }
        const error = t.headline.startsWith("ERR") || t.headline === "ERROR";
        return (
          <div key={t.id} className="ty-toast" data-kind="info">
            <span className={error ? "ty-tag ty-tag--err" : "ty-tag ty-tag--info"}>{t.headline}</span>
            <p>{t.message}</p>
            {t.detail && <p className="ty-data">{t.detail}</p>}
            <Button size="sm" onClick={() => store.dismissToast(t.id)}>
              Dismiss
            </Button>
          </div>
        );
      })}
    </div>
  );
}

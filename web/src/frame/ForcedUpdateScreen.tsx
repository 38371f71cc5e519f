import { useEffect, useRef, useState } from "react";
import { SUPPORT_CONTACT } from "../config";
import { forcedUpdateIsMac } from "../format/labels";
import { Button } from "../kit";
import { focusables, trapTab } from "../kit/focus";
import { useStore } from "../store/StoreProvider";

const KEEP_NOTE = "Your models, settings and History stay in place.";

/** A required update: nothing else can be used until the user updates or quits. */
export function ForcedUpdateScreen() {
  const { store, state } = useStore();
  const update = state.updateRequired!;
  const root = useRef<HTMLDivElement>(null);
  const downloadKey = useRef<HTMLButtonElement>(null);
  const [opened, setOpened] = useState(false);

  useEffect(() => setOpened(false), [update.installed, update.required, update.download]);

  useEffect(() => {
    const el = root.current;
    if (!el) return;
    if (el.contains(document.activeElement)) return;
    (downloadKey.current ?? focusables(el)[0])?.focus();
  }, [opened]);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      if (root.current && trapTab(root.current, e)) e.stopPropagation();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, []);

  const download = () => {
    store.openUpdateDownload().catch(() => null);
    setOpened(true);
  };
  const quit = () => void store.quitApp().catch(() => null);
  const swallow = (e: { preventDefault(): void; stopPropagation(): void }) => {
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div className="ty-forced" onMouseDown={(e) => e.target === e.currentTarget && swallow(e)}>
      <div className="ty-forced__backdrop" onMouseDown={swallow} onClick={swallow} />
      <div ref={root} className="ty-forced__panel" role="alertdialog" aria-modal="true" aria-labelledby="ty-forced-title">
        <div className="ty-strip ty-forced__strip">
          <span className="ty-banner-tag ty-banner-tag--err ty-banner-tag--doto">UPDATE REQUIRED</span>
          <span className="ty-grille" aria-hidden="true" />
        </div>
        <div className="ty-forced__body">
          <h1 id="ty-forced-title" className="ty-forced__title">
            Update Corvel Studio to keep using it
          </h1>
          <div className="ty-forced__versions ty-screen">
            <div>
              <span className="ty-label">Installed</span>
              <span className="ty-readout ty-err">{update.installed}</span>
            </div>
            <div>
              <span className="ty-label">Required</span>
              <span className="ty-readout ty-warn">{update.required} or later</span>
            </div>
            <div>
              <span className="ty-label">Download</span>
              <span className="ty-readout ty-ok">{update.download}</span>
            </div>
          </div>
          {!opened ? (
            <>
              <p className="ty-note">
                This version of Corvel Studio is no longer supported. Download the latest version and install it over this one. {KEEP_NOTE}
              </p>
              <div className="ty-dialog__actions">
                <Button onClick={quit}>Quit</Button>
                <Button ref={downloadKey} variant="primary" onClick={download}>
                  Download update
                </Button>
              </div>
            </>
          ) : (
            <>
              <p className="ty-forced__status" role="status">
                <span className="ty-status-light ty-status-light--sm is-on" aria-hidden="true" />
                {forcedUpdateIsMac()
                  ? "The download opened in your browser. When it finishes, quit Corvel Studio and run the installer. Drag the new app into Applications and choose Replace."
                  : "The download opened in your browser. When it finishes, quit Corvel Studio and run the installer."}
              </p>
              <p className="ty-note">{KEEP_NOTE}</p>
              <div className="ty-dialog__actions">
                <Button onClick={download}>Download again</Button>
                <Button variant="primary" onClick={quit}>
                  Quit
                </Button>
              </div>
            </>
          )}
        </div>
        <footer className="ty-forced__footer ty-label">
          Help · <span className="ty-selectable ty-forced__contact">{SUPPORT_CONTACT}</span>
        </footer>
      </div>
    </div>
  );
}

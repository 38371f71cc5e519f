import { useEffect, useState } from "react";
import type { ExportDefaults, ExportFormat, Studio } from "../bridge/contract";
import { pathTail } from "../format/labels";
import { Button, Dialog } from "../kit";
import { blockReason } from "../store/blockReason";
import { useStore } from "../store/StoreProvider";

const QUALITY_FORMATS: ExportFormat[] = ["jpeg", "webp", "mp3", "m4a"];

/** Collects the export request for the open file of a studio and starts the export. */
export function ExportDialog({ studio }: { studio: Studio }) {
  const { store, state } = useStore();
  const [defaults, setDefaults] = useState<ExportDefaults | null>(null);
  const [name, setName] = useState("");
  const [folder, setFolder] = useState("");
  useEffect(() => {
    let live = true;
    store.getExportDefaults(studio).then(
      (d) => {
        if (!live) return;
        setDefaults(d);
        setName(d.name);
        setFolder(d.folder.path);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [store, studio]);
  const reason = blockReason(studio, state.workspaces[studio], state.features[studio]) ?? (state.jobBusy ? "Another job is running." : null);
  const title = `Export ${studio}`;
  const start = () => {
    if (!defaults) return;
    void store.exportFile({
      module: studio,
      format: defaults.format,
      quality: QUALITY_FORMATS.includes(defaults.format) ? (defaults.quality ?? 90) : null,
      name,
      folder,
      whiteBackground: defaults.whiteBackground,
    });
  };
  return (
    <Dialog title={title} onClose={store.closeDialog}>
      {!defaults ? (
        <p className="ty-note">Loading export settings…</p>
      ) : (
        <>
          <label className="ty-group">
            <span className="ty-label">File name</span>
            <input className="ty-field" value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <div className="ty-group">
            <span className="ty-label">Folder</span>
            <span className="ty-field ty-static">{pathTail(folder)}</span>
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
          <div className="ty-dialog__actions">
            <Button onClick={store.closeDialog}>Cancel</Button>
            <Button variant="primary" disabled={reason !== null} title={reason ?? undefined} onClick={start}>
              Export
            </Button>
          </div>
        </>
      )}
    </Dialog>
  );
}

import { optionsShortLabel } from "../format/labels";
import { Button, Dialog } from "../kit";
import { useStore } from "../store/StoreProvider";
import { ExportDialog } from "../views/ExportDialog";

/** Shows the top dialog of the stack. */
export function DialogHost() {
  const { store, state } = useStore();
  const dialog = state.dialogs[state.dialogs.length - 1];
  if (!dialog) return null;
  const close = store.closeDialog;
  switch (dialog.kind) {
    case "export":
      return <ExportDialog studio={dialog.module} />;
    case "confirmImport": {
      const c = dialog.confirmation;
      const ws = state.workspaces[c.module];
      const title = "Replace the current file?";
      return (
        <Dialog title={title} tag="CONFIRM" alert onClose={close} heading={<h2 className="ty-dialog__heading">{title}</h2>}>
          <p>The preview will be discarded.</p>
          {ws.file && c.fileName && (
            <div className="ty-confirm-rows ty-data">
              <div>
                <span className="ty-muted">Now </span>
                {ws.file.name}
                {ws.preview &&
                  ` · ${optionsShortLabel(ws.preview.options)} ${ws.previewOutdated ? "preview (outdated)" : "preview"}`}
              </div>
              <div>
                <span className="ty-muted">New </span>
                {c.fileName}
              </div>
            </div>
          )}
          <p className="ty-note">Files on your disk are not touched. Exports you saved stay where they are.</p>
          <div className="ty-dialog__actions">
            <Button onClick={close}>Cancel</Button>
            <Button variant="primary" onClick={() => void store.resolveImport(c, true)}>
              Replace
            </Button>
          </div>
        </Dialog>
      );
    }
    case "clearHistory": {
      const title = "Clear history?";
      return (
        <Dialog title={title} tag="CONFIRM" alert onClose={close} heading={<h2 className="ty-dialog__heading">{title}</h2>}>
          <p>Your exported files will not be deleted. Only the list and its thumbnails are removed, in all studios.</p>
          <div className="ty-dialog__actions">
            <Button onClick={close}>Cancel</Button>
            <Button variant="primary" onClick={() => void store.clearHistory()}>
              Clear list
            </Button>
          </div>
        </Dialog>
      );
    }
    case "quit":
      return (
        <Dialog title={dialog.message} tag="CONFIRM" alert onClose={close} heading={<h2 className="ty-dialog__heading">{dialog.message}</h2>}>
          <div className="ty-dialog__actions">
            <Button onClick={close}>Cancel</Button>
            <Button variant="primary" onClick={() => void store.requestQuit(true)}>
              Quit and cancel
            </Button>
          </div>
        </Dialog>
      );
    case "licenses":
      return (
        <Dialog title="Open-source licenses" onClose={close}>
          <p className="ty-note">
            Corvel Studio bundles FFmpeg (LGPL), ONNX Runtime, and other open-source components. See THIRD_PARTY_LICENSES.md in the
            application folder for full notices.
          </p>
        </Dialog>
      );
  }
}

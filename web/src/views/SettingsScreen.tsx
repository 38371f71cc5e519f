import { STUDIOS } from "../bridge/contract";
import { SUPPORT_CONTACT } from "../config";
import { formatBytes, modelFeatures, pathTail, studioTitle } from "../format/labels";
import { BannerStack } from "../frame/BannerStack";
import { Button, Logo } from "../kit";
import type { SettingsSection } from "../store/state";
import { useStore } from "../store/StoreProvider";

const SECTIONS: [SettingsSection, string][] = [
  ["general", "General"],
  ["models", "AI models"],
  ["about", "About & support"],
];

/** Export folders, history, AI models, version and support. */
export function SettingsScreen() {
  const { store, state } = useStore();
  const allDownloaded = state.models.length > 0 && state.models.every((m) => m.status === "downloaded");
  const section = state.settingsSection;
  return (
    <div className="ty-settings">
      <nav className="ty-settings__nav" aria-label="Settings sections">
        {SECTIONS.map(([id, label]) => (
          <Button key={id} pressed={section === id} aria-current={section === id ? "page" : undefined} onClick={() => store.setSettingsSection(id)}>
            {label}
          </Button>
        ))}
      </nav>
      <div className="ty-settings__page">
        {section === "general" && (
          <>
            <section className="ty-settings__block">
              <h2>Export folder</h2>
              <p className="ty-note">Each studio saves to its own folder. You can still choose another folder for a single export.</p>
              {STUDIOS.map((s) => (
                <div key={s} className="ty-settings__row">
                  <span>{studioTitle(s)}</span>
                  <span className="ty-field ty-static">{pathTail(state.settings.exportFolderPaths[s])}</span>
                  <Button
                    size="sm"
                    onClick={() =>
                      store.pickFolder().then(
                        (p) => p && void store.patchSettings({ exportFolders: { [s]: p } }),
                        () => {},
                      )
                    }
                  >
                    Change…
                  </Button>
                </div>
              ))}
            </section>
            <section className="ty-settings__block">
              <h2>History</h2>
              <p className="ty-note">Each studio's home lists the files you exported on this computer. Clearing it never deletes files.</p>
              <Button onClick={(e) => store.openDialog({ kind: "clearHistory" }, e.currentTarget)}>Clear history</Button>
            </section>
          </>
        )}
        {section === "models" && (
          <section className="ty-settings__block">
            <h2>AI models</h2>
            <p className="ty-note">Downloaded once per feature, stored on this computer.</p>
            <Button
              variant="primary"
              disabled={state.jobBusy || allDownloaded}
              title={allDownloaded ? "All models are downloaded." : state.jobBusy ? "Another job is running." : undefined}
              onClick={() => void store.downloadAllModels()}
            >
              Download all
            </Button>
            <table className="ty-models">
              <tbody>
                {state.models.map((m) => (
                  <tr key={m.id} data-model={m.id}>
                    <td>
                      <strong>{m.name}</strong>
                    </td>
                    <td className="ty-note">{modelFeatures(m.features)}</td>
                    <td className="ty-data">{formatBytes(m.sizeBytes)}</td>
                    <td className="ty-data">{m.status === "downloaded" ? "Downloaded" : "Not downloaded"}</td>
                    <td>
                      {m.status === "notDownloaded" && (
                        <Button size="sm" disabled={state.jobBusy} onClick={() => void store.downloadModel(m.id)}>
                          Download
                        </Button>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </section>
        )}
        {section === "about" && (
          <>
            <BannerStack studio={state.settings.lastStudio} />
            <section className="ty-settings__block">
              <Logo size={48} variant="tile" tone="orange" />
              <span className="ty-label">App version</span>
              <span>Corvel Studio {state.version}</span>
              <Button onClick={() => void store.checkUpdate()}>Check for updates</Button>
            </section>
            <section className="ty-settings__block">
              <h2>Legal</h2>
              <Button onClick={(e) => store.openDialog({ kind: "licenses" }, e.currentTarget)}>Open-source licenses</Button>
            </section>
            <section className="ty-settings__block">
              <h2>Support</h2>
              <span className="ty-selectable ty-data">{SUPPORT_CONTACT}</span>
              <Button onClick={() => void store.openLogsFolder()}>Open logs folder</Button>
            </section>
          </>
        )}
      </div>
    </div>
  );
}

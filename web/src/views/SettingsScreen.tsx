import type { ReactNode } from "react";
import type { ModelInfo, Studio } from "../bridge/contract";
import { STUDIOS } from "../bridge/contract";
import { SUPPORT_CONTACT } from "../config";
import { formatBytePair, formatBytes, modelFeatures, pathTail, studioTitle } from "../format/labels";
import { StudioBanners } from "./StudioBanners";
import { Button, Logo, ProgressBar, StatusLight } from "../kit";
import type { SettingsSection } from "../store/state";
import { useStore } from "../store/StoreProvider";
import { BUSY } from "./studio/panel";

const SECTIONS: [SettingsSection, string][] = [
  ["general", "General"],
  ["models", "AI models"],
  ["about", "About & support"],
];

const FOLDER_FORMATS: Record<Studio, string> = {
  image: "JPEG, PNG and WebP exports",
  video: "MP4 exports",
  audio: "WAV, FLAC, MP3 and M4A exports",
};

/** One block of a section: what it is on the left, its controls on the right. */
function Block({ title, text, children }: { title: string; text?: string; children: ReactNode }) {
  return (
    <section className="ty-settings__block" aria-label={title}>
      <div className="ty-settings__about">
        <h2 className="ty-settings__title">{title}</h2>
        {text && <p className="ty-note">{text}</p>}
      </div>
      <div className="ty-settings__controls">{children}</div>
    </section>
  );
}

function ModelStatus({ model, downloading }: { model: ModelInfo; downloading: boolean }) {
  if (model.status === "downloaded") {
    return (
      <span className="ty-models__status">
        <StatusLight state="active" size="sm" label="Downloaded" />
        <span aria-hidden="true">Downloaded</span>
      </span>
    );
  }
  if (model.status === "downloading" && downloading) {
    return (
      <span className="ty-models__progress">
        <span className="ty-data">{formatBytePair(model.bytesDownloaded, model.sizeBytes)}</span>
        <ProgressBar value={model.sizeBytes > 0 ? (model.bytesDownloaded / model.sizeBytes) * 100 : 0} blocks={12} variant="screen" />
      </span>
    );
  }
  return <span className="ty-muted">Not downloaded</span>;
}

/** Export folders, history, AI models, version and support. */
export function SettingsScreen() {
  const { store, state } = useStore();
  const busy = state.jobBusy;
  const allDownloaded = state.models.length > 0 && state.models.every((m) => m.status === "downloaded");
  const downloading = state.job?.type === "download" && busy;
  const section = state.settingsSection;
  const chooseFolder = (studio: Studio) =>
    store.pickFolder().then(
      (path) => path && void store.patchSettings({ exportFolders: { [studio]: path } }),
      () => {},
    );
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
            <Block title="Export folder" text="Each studio saves to its own folder. You can still choose another folder for a single export.">
              {STUDIOS.map((s) => (
                <div key={s} className="ty-settings__row" data-studio={s}>
                  <div>
                    <div>{studioTitle(s)}</div>
                    <div className="ty-note">{FOLDER_FORMATS[s]}</div>
                  </div>
                  <span className="ty-field ty-static" title={state.settings.exportFolderPaths[s]}>
                    {pathTail(state.settings.exportFolderPaths[s])}
                  </span>
                  <Button size="sm" aria-label={`Change ${studioTitle(s)} export folder`} onClick={() => void chooseFolder(s)}>
                    Change…
                  </Button>
                </div>
              ))}
            </Block>
            <Block title="History" text="Each studio's home lists the files you exported on this computer. Clearing it never deletes files.">
              <Button onClick={(e) => store.openDialog({ kind: "clearHistory" }, e.currentTarget)}>Clear history</Button>
            </Block>
          </>
        )}
        {section === "models" && <StudioBanners studio={state.activeStudio} />}
        {section === "models" && (
          <Block title="AI models" text="Downloaded once per feature, stored on this computer.">
            <Button
              variant="primary"
              disabled={busy || allDownloaded}
              title={busy ? BUSY : allDownloaded ? "All models are downloaded." : undefined}
              onClick={() => void store.downloadAllModels()}
            >
              Download all
            </Button>
            <table className="ty-models">
              <colgroup>
                <col />
                <col />
                <col className="ty-models__col--size" />
                <col className="ty-models__col--status" />
                <col className="ty-models__col--action" />
              </colgroup>
              <thead>
                <tr className="ty-label">
                  <th>Model</th>
                  <th>Features</th>
                  <th className="ty-num">Size</th>
                  <th className="ty-num">Status</th>
                  <th>
                    <span className="ty-sr">Action</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {state.models.map((m) => (
                  <tr key={m.id} data-model={m.id}>
                    <td>
                      <strong>{m.name}</strong>
                    </td>
                    <td className="ty-note">{modelFeatures(m.features)}</td>
                    <td className="ty-data ty-num">{formatBytes(m.sizeBytes)}</td>
                    <td className="ty-data ty-num">
                      <ModelStatus model={m} downloading={downloading} />
                    </td>
                    <td>
                      {m.status === "notDownloaded" && (
                        <Button
                          size="sm"
                          aria-label={`Download ${m.name}`}
                          disabled={busy}
                          title={busy ? BUSY : undefined}
                          onClick={() => void store.downloadModel(m.id)}
                        >
                          Download
                        </Button>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Block>
        )}
        {section === "about" && (
          <>
            <StudioBanners studio={state.settings.lastStudio} />
            <Block title="App version">
              <div className="ty-settings__version">
                <Logo size={48} variant="tile" tone="orange" />
                <span>Corvel Studio {state.version}</span>
              </div>
              <Button onClick={() => void store.checkUpdate()}>Check for updates</Button>
            </Block>
            <Block title="Legal">
              <Button onClick={(e) => store.openDialog({ kind: "licenses" }, e.currentTarget)}>Open-source licenses</Button>
            </Block>
            <Block title="Support">
              <span className="ty-field ty-selectable ty-settings__contact">{SUPPORT_CONTACT}</span>
              <Button onClick={() => void store.openLogsFolder()}>Open logs folder</Button>
            </Block>
          </>
        )}
      </div>
    </div>
  );
}

import type { Feature, FeatureOptions, Strength, Studio } from "../../bridge/contract";
import { featureName, fileInfoLines, formatBytes, keyHint, settingValue, strengthName, STRENGTHS, studioNoun } from "../../format/labels";
import { Button, KeyGroup, StatusLight } from "../../kit";
import { useStore } from "../../store/StoreProvider";
import { AudioGroups, AudioNotes } from "../audio/AudioGroups";
import { CHECKING_FEATURES, IMAGE_TOO_LARGE } from "../../store/blockReason";
import { BUSY, FEATURES, keyEntry, missingModel, optionsForFeature, panelBlockReason, previewMatches, upscaleScaleNote } from "./panel";

const AUDIO_KEYS: Partial<Record<Feature, string>> = { denoise: "Denoise", dereverb: "Echo", vocals: "Vocals", trim: "Trim" };

/**
 * The right-hand panel of a workspace: the file, the feature and its options, preview and export.
 * `pickedFrame` is the frame the video studio's picker shows, the one its preview is made of.
 */
export function SettingsPanel({ studio, pickedFrame }: { studio: Studio; pickedFrame?: number }) {
  const { store, state } = useStore();
  const ws = state.workspaces[studio];
  const file = ws.file;
  const features = state.features[studio];
  const busy = state.jobBusy;
  if (!file) return null;
  const o = ws.options;
  const choose = (options: FeatureOptions) => void store.setFeature(studio, options);
  const reason = panelBlockReason(studio, ws, features, busy);
  const matches = previewMatches(studio, ws, pickedFrame ?? null);
  const outdated = ws.previewOutdated && ws.preview !== null;
  const model = missingModel(ws, features, state.models);
  const scaleNote = upscaleScaleNote(features);

  const featureKeys = FEATURES[studio].map((f) => {
    const entry = keyEntry(f, features);
    const enabled = features.some((e) => e.options.feature === f && e.enabled) && !busy;
    const on = o.feature === f;
    return (
      <Button
        key={f}
        size="sm"
        pressed={on}
        disabled={!enabled}
        title={busy ? BUSY : enabled ? undefined : (entry?.disabledReason ?? undefined)}
        onClick={() => choose(optionsForFeature(studio, f, o))}
      >
        {studio === "audio" ? AUDIO_KEYS[f] : featureName(f)}
      </Button>
    );
  });

  return (
    <aside className="ty-studio__panel ty-panel" aria-label="Settings panel">
      <section className="ty-pgroup">
        <h2 className="ty-label">File</h2>
        <p className="ty-studio__filename">{file.name}</p>
        {fileInfoLines(file).map((l) => (
          <p key={l.text} className={l.notice ? "ty-note ty-warn" : "ty-note"}>
            {l.text}
          </p>
        ))}
        <div className="ty-keyrow">
          <Button
            size="sm"
            disabled={busy}
            title={busy ? BUSY : `Open another file (${keyHint("O")})`}
            onClick={() => void store.importWorkspacePicker(studio)}
          >
            Open another…
          </Button>
          <kbd className="ty-kbd">{keyHint("O")}</kbd>
        </div>
      </section>
      <section className="ty-pgroup">
        <h2 className="ty-label">Feature</h2>
        <div className="ty-seg ty-seg-grid ty-featurekeys" role="group" aria-label="Feature">
          {featureKeys}
        </div>
        {studio === "audio" && <AudioNotes />}
      </section>
      {studio === "video" && o.feature === "upscale" && (
        <section className="ty-pgroup">
          <h2 className="ty-label">Scale</h2>
          <div className="ty-readouts">
            <span className="ty-screen ty-readout-box">
              <span className="ty-label">Scale</span>
              <span className="ty-data">2×</span>
            </span>
            <span className="ty-screen ty-readout-box">
              <span className="ty-label">Output px</span>
              <span className="ty-data">
                {file.width * 2}×{file.height * 2}
              </span>
            </span>
          </div>
        </section>
      )}
      {studio === "image" && o.feature === "upscale" && (
        <section className="ty-pgroup">
          <h2 className="ty-label">Scale</h2>
          <KeyGroup
            label="Scale"
            size="sm"
            value={o.scale}
            onChange={(scale) => choose({ feature: "upscale", scale })}
            options={([2, 4] as const).map((scale) => {
              const entry = features.find((f) => f.options.feature === "upscale" && f.options.scale === scale);
              const enabled = Boolean(entry?.enabled) && !busy;
              return {
                value: scale,
                label: `${scale}×`,
                disabled: !enabled,
                tooltip: !entry?.enabled && entry?.disabledReason ? entry.disabledReason : busy ? BUSY : undefined,
              };
            })}
          />
          {scaleNote === CHECKING_FEATURES && <p className="ty-note">{scaleNote}</p>}
          {scaleNote === IMAGE_TOO_LARGE && <p className="ty-note ty-warn">{scaleNote}</p>}
        </section>
      )}
      {"strength" in o && (
        <section className="ty-pgroup">
          <h2 className="ty-label">Strength</h2>
          <KeyGroup<Strength>
            label="Strength"
            size="sm"
            value={o.strength}
            onChange={(strength) => choose({ feature: o.feature, strength })}
            options={STRENGTHS.map((s) => ({ value: s, label: strengthName(s), disabled: busy, tooltip: busy ? BUSY : undefined }))}
          />
          {ws.preview && <p className="ty-note">Changing a setting never starts processing.</p>}
        </section>
      )}
      {studio === "audio" && <AudioGroups />}
      {model ? (
        <section className="ty-pgroup ty-modelcard ty-well">
          <p>This feature needs a one-time download ({formatBytes(model.sizeBytes)}).</p>
          <Button variant="primary" className="ty-wide" disabled={busy} title={busy ? BUSY : undefined} onClick={() => void store.downloadModel(model.modelId)}>
            Download model
          </Button>
        </section>
      ) : (
        <section className="ty-studio__foot">
          {matches && (
            <div className="ty-screen ty-foot-status" role="status">
              <StatusLight state="active" size="sm" label="Ready" />
              <span className="ty-data">Preview done</span>
              <span className="ty-data ty-muted">· Matches settings</span>
            </div>
          )}
          {outdated && ws.preview && (
            <div className="ty-screen ty-foot-status is-warn" role="status">
              <span className="ty-foot-status__dot" aria-hidden="true" />
              <span className="ty-data">Preview outdated</span>
              <span className="ty-data ty-muted">· Made with {settingValue(ws.preview.options).toLowerCase()}</span>
            </div>
          )}
          <Button
            variant={matches ? "default" : "primary"}
            className={matches ? "ty-wide ty-off" : "ty-wide"}
            disabled={reason !== null || matches}
            title={reason ?? (matches ? "Preview matches settings" : undefined)}
            onClick={() => void store.generatePreview(studio, pickedFrame)}
          >
            {outdated ? "Update Preview" : "Generate Preview"}
          </Button>
          <Button
            variant={matches ? "primary" : "default"}
            className="ty-wide"
            disabled={reason !== null}
            title={reason ?? undefined}
            onClick={(e) => store.openDialog({ kind: "export", module: studio }, e.currentTarget)}
          >
            Export…
          </Button>
          {matches && (
            <p className="ty-note">
              Export reuses this preview — no processing again. <kbd className="ty-kbd">{keyHint("E")}</kbd>
            </p>
          )}
          {outdated && (
            <p className="ty-note">
              Export uses the current setting ({settingValue(o)}), so it will process the {studioNoun(studio)} again.
            </p>
          )}
        </section>
      )}
    </aside>
  );
}

import { useEffect } from "react";
import type { SilenceLevel, TrimMinPause, VocalsExport } from "../../bridge/contract";
import { KeyGroup } from "../../kit";
import { featureEntryFor } from "../../store/blockReason";
import { useStore } from "../../store/StoreProvider";
import { BUSY } from "../studio/panel";

const NOTES = {
  denoise: "Removes hum, hiss and steady background noise from speech.",
  dereverb: "Removes room echo and reverb from speech. The voice is rebuilt, so there is no strength setting.",
  trim: "Finds long pauses and shortens them — no AI download needed.",
  vocals: "Splits the voice from the music. Export the music without vocals, or the vocals alone.",
} as const;

/** "Whole file, about 12 s" for the features that run a model over the whole recording. */
function useEstimate(): string | null {
  const { state } = useStore();
  const ws = state.workspaces.audio;
  const f = ws.options.feature;
  if (f !== "denoise" && f !== "dereverb" && f !== "vocals") return null;
  const seconds = featureEntryFor(ws.options, state.features.audio)?.estimateSeconds;
  return seconds === null || seconds === undefined ? null : `Whole file, about ${Math.max(1, Math.round(seconds))} s`;
}

/** The note under the audio feature keys. */
export function AudioNotes() {
  const { state } = useStore();
  const estimate = useEstimate();
  const f = state.workspaces.audio.options.feature;
  if (!(f in NOTES)) return null;
  const note = NOTES[f as keyof typeof NOTES];
  return <p className="ty-note">{f === "denoise" && estimate ? `${note} ${estimate}.` : note}</p>;
}

const MIN_PAUSES: TrimMinPause[] = ["0.5", "1", "2"];
const SILENCE: [SilenceLevel, string][] = [
  ["low", "Low"],
  ["medium", "Medium"],
  ["high", "High"],
];

/** The audio studio's own groups: the stem to export, the fixed echo removal, the trim options. */
export function AudioGroups() {
  const { store, state } = useStore();
  const o = state.workspaces.audio.options;
  const busy = state.jobBusy;
  const estimate = useEstimate();
  const trimIncomplete = o.feature === "trim" && (!o.minPause || !o.silence);
  // A trim choice that lacks a setting gets the usual ones at once.
  useEffect(() => {
    if (trimIncomplete && o.feature === "trim") void store.setFeature("audio", { feature: "trim", minPause: o.minPause || "1", silence: o.silence || "medium" });
  }, [trimIncomplete, o, store]);
  const tooltip = busy ? BUSY : undefined;
  if (o.feature === "vocals") {
    return (
      <section className="ty-pgroup">
        <h2 className="ty-label">Export</h2>
        <KeyGroup<VocalsExport>
          label="Export"
          size="sm"
          value={o.export ?? "music"}
          onChange={(exp) => void store.setFeature("audio", { feature: "vocals", export: exp })}
          options={[
            { value: "music", label: "Music without vocals", disabled: busy, tooltip },
            { value: "vocals", label: "Vocals only", disabled: busy, tooltip },
          ]}
        />
        <p className="ty-note">The preview makes both. Export again to save the other one — no processing again.</p>
        {estimate && <p className="ty-note">{estimate}.</p>}
      </section>
    );
  }
  if (o.feature === "dereverb") {
    return (
      <section className="ty-pgroup">
        <h2 className="ty-label">Setting</h2>
        <p className="ty-data">One fixed setting · output is mono speech at 48 kHz</p>
        <p className="ty-note">
          <span className="ty-tag ty-tag--info">Speech</span> For speech. Music and singing may sound unnatural.
        </p>
        {estimate && <p className="ty-note">{estimate}.</p>}
      </section>
    );
  }
  if (o.feature === "trim") {
    const set = (minPause: TrimMinPause, silence: SilenceLevel) => void store.setFeature("audio", { feature: "trim", minPause, silence });
    return (
      <>
        <section className="ty-pgroup">
          <h2 className="ty-label">Cut pauses longer than</h2>
          <KeyGroup<TrimMinPause>
            label="Minimum pause"
            size="sm"
            value={o.minPause}
            onChange={(v) => set(v, o.silence)}
            options={MIN_PAUSES.map((v) => ({ value: v, label: `${v} s`, disabled: busy, tooltip }))}
          />
        </section>
        <section className="ty-pgroup">
          <h2 className="ty-label">Silence level</h2>
          <KeyGroup<SilenceLevel>
            label="Silence level"
            size="sm"
            value={o.silence}
            onChange={(v) => set(o.minPause, v)}
            options={SILENCE.map(([value, label]) => ({ value, label, disabled: busy, tooltip }))}
          />
        </section>
      </>
    );
  }
  return null;
}

import { STUDIOS } from "../bridge/contract";
import { jobLabel, keyHint, studioTitle } from "../format/labels";
import { ActivityMatrix, Button, Logo, ProgressBar, SettingsIcon } from "../kit";
import { useStore } from "../store/StoreProvider";

/** The job register of the menu: what runs, how far it is, and a way to it. */
export function JobRegister() {
  const { store, state } = useStore();
  const job = state.job;
  if (!job || !state.jobBusy) {
    const ready = state.models.length > 0 && state.models.every((m) => m.status === "downloaded");
    return (
      <div className="ty-register" data-state="idle">
        <ActivityMatrix state="idle" columns={8} rows={2} dot={4} gap={2} label="No job running" />
        <span className={ready ? "ty-readout ty-register__readout is-ready" : "ty-readout ty-register__readout"}>
          {ready ? "MODEL READY" : "IDLE"}
        </span>
      </div>
    );
  }
  const label = jobLabel(job);
  const follow = (el: HTMLElement) => {
    if (job.type === "download" || !job.module) store.openScreen("settings", el, "models");
    else {
      store.openStudio(job.module);
      store.setStudioView(job.module, "workspace");
    }
  };
  return (
    <div className="ty-register" data-state="running">
      <ActivityMatrix state="active" columns={8} rows={2} dot={4} gap={2} label={label} />
      <ProgressBar value={job.percent} blocks={12} variant="screen" />
      <button type="button" className="ty-link ty-register__link ty-data" onClick={(e) => follow(e.currentTarget)}>
        {label}
      </button>
      <Button size="sm" onClick={() => void store.cancelJob()}>
        Cancel
      </Button>
    </div>
  );
}

export function MainMenu() {
  const { store, state } = useStore();
  return (
    <nav className="ty-menu ty-strip" aria-label="Main menu">
      <Logo variant="dots" size={18} tone="orange" mark={false} wordmark glow={false} />
      <div className="ty-menu__tabs">
        {STUDIOS.map((studio, i) => {
          const on = state.screen === null && state.activeStudio === studio;
          return (
            <Button
              key={studio}
              size="sm"
              pressed={on}
              aria-current={on ? "page" : undefined}
              title={`${studioTitle(studio)} (${keyHint(String(i + 1))})`}
              onClick={() => store.openStudio(studio)}
            >
              {studioTitle(studio)}
            </Button>
          );
        })}
      </div>
      <span className="ty-grille ty-menu__grille" aria-hidden="true" />
      <JobRegister />
      <span className="ty-menu__divider" aria-hidden="true" />
      <Button
        size="sm"
        className="ty-icon"
        aria-label="Settings"
        title="Settings"
        pressed={state.screen === "settings"}
        onClick={(e) => store.openScreen("settings", e.currentTarget)}
        icon={<SettingsIcon />}
      />
    </nav>
  );
}

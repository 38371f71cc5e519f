import { useState, type ReactNode } from "react";
import { ActivityMatrix, Button, Dialog, Fader, KeyGroup, LedDisplay, Logo, ProgressBar, SettingsIcon, StatusLight, Toggle, Window } from "../kit";

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="ty-gallery__section" aria-label={title}>
      <h2 className="ty-label">{title}</h2>
      <div className="ty-gallery__row">{children}</div>
    </section>
  );
}

/** Every component of the kit with sample instances, for review (?gallery=1). */
export function ComponentGallery() {
  const [strength, setStrength] = useState<"light" | "medium" | "full">("medium");
  const [scale, setScale] = useState<2 | 4>(2);
  const [quality, setQuality] = useState(90);
  const [gain, setGain] = useState(40);
  const [on, setOn] = useState(true);
  const [latched, setLatched] = useState(true);
  const [dialog, setDialog] = useState(false);
  return (
    <div className="ty-gallery ty-desk">
      <header className="ty-strip ty-gallery__bar">
        <Logo variant="dots" size={18} mark={false} wordmark glow={false} />
        <span className="ty-label">Component gallery</span>
      </header>
      <Section title="Logo">
        <Logo size={64} variant="tile" tone="orange" boot />
        <Logo size={48} variant="tile" tone="ink" wordmark />
        <Logo size={32} variant="dots" tone="white" wordmark />
        <Logo size={20} variant="tile" tone="orange" />
      </Section>
      <Section title="Button">
        <Button>Default</Button>
        <Button variant="primary">Primary</Button>
        <Button variant="ghost">Ghost</Button>
        <Button variant="deck" size="sm">
          DECK
        </Button>
        <Button size="sm">Small</Button>
        <Button size="lg" variant="primary">
          Large
        </Button>
        <Button pressed={latched} onClick={() => setLatched(!latched)}>
          Latched
        </Button>
        <Button disabled>Disabled</Button>
        <Button icon={<SettingsIcon />} aria-label="Settings" className="ty-icon" />
      </Section>
      <Section title="KeyGroup">
        <KeyGroup
          label="Strength"
          value={strength}
          onChange={setStrength}
          options={[
            { value: "light", label: "Light" },
            { value: "medium", label: "Medium" },
            { value: "full", label: "Full" },
          ]}
        />
        <KeyGroup
          label="Scale"
          size="sm"
          value={scale}
          onChange={setScale}
          options={[
            { value: 2, label: "2×" },
            { value: 4, label: "4×", disabled: true, tooltip: "Too large for 4× — the result would exceed 16384 px or 200 MP." },
          ]}
        />
      </Section>
      <Section title="Toggle & Fader">
        <Toggle label="Monitor" on={on} onChange={setOn} />
        <Fader label="Quality" value={quality} min={60} max={100} onChange={setQuality} ticks={0} length={320} />
        <Fader label="Gain" value={gain} min={0} max={100} step={5} onChange={setGain} format={(v) => `${v}%`} />
      </Section>
      <Section title="LedDisplay">
        <LedDisplay value={42} digits={4} fill="zero" label="Frame" />
        <LedDisplay value="12:04" color="amber" glow />
        <LedDisplay value="ERR" color="red" />
        <LedDisplay value="2×" color="ice" unit="scale" />
        <LedDisplay value="rec" color="orange" cell={3} />
      </Section>
      <Section title="ProgressBar">
        <ProgressBar value={37} label="Export" showPercent />
        <ProgressBar value={72} variant="screen" blocks={20} />
        <ProgressBar indeterminate blocks={12} />
      </Section>
      <Section title="ActivityMatrix">
        <ActivityMatrix state="idle" />
        <ActivityMatrix state="active" columns={8} rows={2} dot={4} gap={2} />
        <ActivityMatrix state="done" columns={5} />
        <ActivityMatrix state="error" columns={5} />
      </Section>
      <Section title="StatusLight">
        <StatusLight state="active" label="Downloaded" />
        <StatusLight state="none" label="Not downloaded" />
        <StatusLight state="active" size="sm" label="Ready" />
      </Section>
      <Section title="Window">
        <Window title="Preview" meta="1200 × 800" matrix="active" captions={["minimize", "maximize", "close"]} footer={["Tiles 3 / 6", "Local"]} draggable>
          <p className="ty-note">A window body with 16 px inner spacing.</p>
        </Window>
      </Section>
      <Section title="Dialog">
        <Button onClick={() => setDialog(true)}>Open dialog</Button>
        {dialog && (
          <Dialog title="Replace the current file?" tag="CONFIRM" alert onClose={() => setDialog(false)}>
            <p>The preview will be discarded.</p>
            <div className="ty-dialog__actions">
              <Button onClick={() => setDialog(false)}>Cancel</Button>
              <Button variant="primary" onClick={() => setDialog(false)}>
                Replace
              </Button>
            </div>
          </Dialog>
        )}
      </Section>
    </div>
  );
}

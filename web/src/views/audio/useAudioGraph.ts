// Synchronised listening: every source plays at once through its own gain, and the listen mode only
// decides which gain is open, so switching is instant and never restarts playback.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ListenMode } from "./listen";
import { clockPosition, DRIFT_FRAMES, driftFrames, END_MARGIN_SECONDS, frameStep, playEnd, type Anchor } from "./playClock";
import { skipCuts, type Cut } from "./timeline";

export type SourceKey = "original" | "enhanced" | "vocals" | "music";
export type SourceUrls = Partial<Record<SourceKey, string>>;

interface Source {
  el: HTMLAudioElement;
  gain: GainNode | null;
}

export interface AudioGraph {
  playing: boolean;
  /** Source seconds. */
  position: number;
  play(): void;
  pause(): void;
  toggle(): void;
  seek(sourceSeconds: number): void;
}

/** The source a mode listens to: trimming and modes without a source of their own hear the original. */
const heardSource = (mode: ListenMode, sources: Map<SourceKey, Source>): SourceKey =>
  mode !== "trimmed" && sources.has(mode as SourceKey) ? (mode as SourceKey) : "original";

/** After a source moves, its media time needs a moment to settle before it is compared again. */
const SETTLE_MS = 500;

/** The audio context's clock while it renders, else the page's clock (no audio output at all). */
interface Clock {
  now: number;
  audio: boolean;
}

export function useAudioGraph(fileId: string, urls: SourceUrls, mode: ListenMode, cuts: Cut[], duration: number, endDuration: number): AudioGraph {
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const sources = useRef(new Map<SourceKey, Source>());
  const context = useRef<AudioContext | null>(null);
  const pos = useRef(0);
  const anchor = useRef<(Anchor & { audio: boolean }) | null>(null);
  const settled = useRef(new Map<HTMLAudioElement, number>());
  const drift = useRef(new Map<HTMLAudioElement, number>());
  const attempt = useRef(0);
  const lastFile = useRef<string | null>(null);
  const playingRef = useRef(false);
  const live = useRef({ mode, cuts, duration, endDuration });
  live.current = { mode, cuts, duration, endDuration };

  const publish = (t: number) => {
    pos.current = t;
    setPosition(t);
  };
  const trimmed = () => live.current.mode === "trimmed";
  const original = () => sources.current.get("original")?.el ?? null;

  const clock = (): Clock => {
    const ctx = context.current;
    return ctx && ctx.state === "running" ? { now: ctx.currentTime, audio: true } : { now: performance.now() / 1000, audio: false };
  };
  /** Playback is heard from `t` on, counted from now. */
  const anchorAt = (t: number) => {
    const c = clock();
    anchor.current = { position: t, at: c.now, audio: c.audio };
  };
  /** The heard position: while playing by the clock since the last anchor, else the stored one. */
  const heard = (): number => {
    const a = anchor.current;
    if (!playingRef.current || !a) return pos.current;
    const c = clock();
    if (c.audio !== a.audio) {
      // The context started or stopped rendering: go on from here on the other clock.
      anchorAt(pos.current);
      return pos.current;
    }
    return clockPosition(a, c.now);
  };

  /** Moves one source to `t`; it is not compared with the original again until it settles. */
  const moveTo = (el: HTMLAudioElement, t: number) => {
    el.currentTime = t;
    settled.current.set(el, performance.now() + SETTLE_MS);
    drift.current.delete(el);
  };
  const alignAll = (t: number) => {
    for (const { el } of sources.current.values()) if (Math.abs(el.currentTime - t) > 0.001) moveTo(el, t);
  };
  const settling = (el: HTMLAudioElement) => el.seeking || (settled.current.get(el) ?? 0) > performance.now();

  const applyGains = useCallback(() => {
    const ctx = context.current;
    const heardKey = heardSource(live.current.mode, sources.current);
    for (const [key, s] of sources.current) s.gain?.gain.setValueAtTime(key === heardKey ? 1 : 0, ctx?.currentTime ?? 0);
  }, []);

  const stopAll = useCallback((at: number) => {
    attempt.current++;
    for (const { el } of sources.current.values()) el.pause();
    playingRef.current = false;
    anchor.current = null;
    setPlaying(false);
    alignAll(at);
    publish(at);
  }, []);

  // One graph per file and set of playback copies.
  const key = `${fileId}|${urls.original ?? ""}|${urls.enhanced ?? ""}|${urls.vocals ?? ""}|${urls.music ?? ""}`;
  useEffect(() => {
    // Each element is routed into the context before it loads: one connected only at the first play
    // has already buffered its opening second for its own output, and that second is never heard.
    // A context made here starts suspended until the first play resumes it.
    const ctx = typeof AudioContext === "undefined" ? null : new AudioContext();
    context.current = ctx;
    const made = new Map<SourceKey, Source>();
    for (const [k, url] of Object.entries(urls) as [SourceKey, string | undefined][]) {
      if (!url) continue;
      const el = document.createElement("audio");
      el.crossOrigin = "anonymous";
      el.preload = "auto";
      let gain: GainNode | null = null;
      if (ctx) {
        gain = ctx.createGain();
        ctx.createMediaElementSource(el).connect(gain).connect(ctx.destination);
      }
      el.src = url;
      made.set(k, { el, gain });
    }
    sources.current = made;
    settled.current.clear();
    drift.current.clear();
    attempt.current++;
    playingRef.current = false;
    anchor.current = null;
    setPlaying(false);
    applyGains();
    // Another file starts at its beginning; new results of the same file keep the place.
    const start = lastFile.current === fileId ? pos.current : 0;
    lastFile.current = fileId;
    alignAll(start);
    publish(start);
    return () => {
      for (const { el } of made.values()) {
        el.pause();
        el.removeAttribute("src");
        el.load();
      }
      if (context.current === ctx) context.current = null;
      void ctx?.close().catch(() => {});
    };
  }, [key]);

  const play = useCallback(async () => {
    const mine = ++attempt.current;
    const ctx = context.current;
    if (ctx?.state === "suspended") await ctx.resume().catch(() => {});
    if (mine !== attempt.current) return;
    applyGains();
    let start = pos.current >= live.current.duration - END_MARGIN_SECONDS ? 0 : pos.current;
    if (trimmed()) start = skipCuts(start, live.current.cuts);
    // Every source starts from the same place, together.
    alignAll(start);
    publish(start);
    playingRef.current = true;
    anchorAt(start);
    setPlaying(true);
    try {
      await Promise.all([...sources.current.values()].map((s) => s.el.play()));
    } catch {
      if (mine === attempt.current) stopAll(pos.current);
      return;
    }
    // Sound starts once every source plays: count from there (from a seek made meanwhile, if any).
    if (mine === attempt.current && anchor.current) anchorAt(anchor.current.position);
  }, [applyGains, stopAll]);

  const pause = useCallback(() => stopAll(heard()), [stopAll]);

  const seek = useCallback((t: number) => {
    let to = Math.min(live.current.duration, Math.max(0, t));
    if (trimmed()) to = skipCuts(to, live.current.cuts);
    alignAll(to);
    if (playingRef.current) anchorAt(to);
    publish(to);
  }, []);

  // A switch of what is heard keeps playing: it only moves the gains and lines the others up with
  // what the original plays now.
  useEffect(() => {
    applyGains();
    const o = original();
    if (!o) return;
    const t = heard();
    for (const { el } of sources.current.values()) if (el !== o && !settling(el) && driftFrames(0, el.currentTime, o.currentTime) > 0) moveTo(el, t);
  }, [mode, applyGains]);

  // While playing: follow the heard position, skip cut pauses, stop at the end, keep the others in step.
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const tick = () => {
      const o = original();
      if (!o || !playingRef.current) return;
      const { endDuration: end, cuts: cut } = live.current;
      const step = frameStep(heard(), playEnd(end, o.duration), trimmed() ? cut : null);
      if (step.kind === "stop") return stopAll(step.at);
      if (step.kind === "skip") {
        alignAll(step.to);
        anchorAt(step.to);
        publish(step.to);
      } else {
        publish(step.position);
        if (!settling(o)) {
          for (const { el } of sources.current.values()) {
            // A shorter copy that has played to its end stays there.
            if (el === o || el.ended || settling(el)) continue;
            const frames = driftFrames(drift.current.get(el) ?? 0, el.currentTime, o.currentTime);
            drift.current.set(el, frames);
            if (frames >= DRIFT_FRAMES) moveTo(el, step.position);
          }
        }
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing, stopAll]);

  const toggle = useCallback(() => (playingRef.current ? pause() : void play()), [pause, play]);
  return { playing, position, play: () => void play(), pause, toggle, seek };
}

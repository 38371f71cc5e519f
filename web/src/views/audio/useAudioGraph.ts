// Synchronised listening: every source plays at once through its own gain, and the listen mode only
// decides which gain is open, so switching is instant and never restarts playback.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ListenMode } from "./listen";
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

const DRIFT = 0.03;

export function useAudioGraph(fileId: string, urls: SourceUrls, mode: ListenMode, cuts: Cut[], duration: number, endDuration: number): AudioGraph {
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const sources = useRef(new Map<SourceKey, Source>());
  const context = useRef<AudioContext | null>(null);
  const pos = useRef(0);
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

  const alignAll = (t: number, except?: HTMLAudioElement) => {
    for (const { el } of sources.current.values()) if (el !== except && Math.abs(el.currentTime - t) > 0.001) el.currentTime = t;
  };

  const applyGains = useCallback(() => {
    const ctx = context.current;
    const heard = heardSource(live.current.mode, sources.current);
    for (const [key, s] of sources.current) s.gain?.gain.setValueAtTime(key === heard ? 1 : 0, ctx?.currentTime ?? 0);
  }, []);

  const stopAll = useCallback((at: number) => {
    attempt.current++;
    for (const { el } of sources.current.values()) el.pause();
    playingRef.current = false;
    setPlaying(false);
    alignAll(at);
    publish(at);
  }, []);

  // One graph per file and set of playback copies.
  const key = `${fileId}|${urls.original ?? ""}|${urls.enhanced ?? ""}|${urls.vocals ?? ""}|${urls.music ?? ""}`;
  useEffect(() => {
    const made = new Map<SourceKey, Source>();
    for (const [k, url] of Object.entries(urls) as [SourceKey, string | undefined][]) {
      if (!url) continue;
      const el = document.createElement("audio");
      el.crossOrigin = "anonymous";
      el.preload = "auto";
      el.src = url;
      made.set(k, { el, gain: null });
    }
    sources.current = made;
    attempt.current++;
    playingRef.current = false;
    setPlaying(false);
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
      const ctx = context.current;
      context.current = null;
      void ctx?.close().catch(() => {});
    };
  }, [key]);

  /** The audio context is made on the first play, when the page may start sound. */
  const connect = (): AudioContext | null => {
    if (typeof AudioContext === "undefined") return null;
    let ctx = context.current;
    if (!ctx) {
      ctx = new AudioContext();
      context.current = ctx;
    }
    for (const s of sources.current.values()) {
      if (s.gain) continue;
      const node = ctx.createMediaElementSource(s.el);
      s.gain = ctx.createGain();
      node.connect(s.gain).connect(ctx.destination);
    }
    return ctx;
  };

  const play = useCallback(async () => {
    const mine = ++attempt.current;
    const ctx = connect();
    if (ctx?.state === "suspended") await ctx.resume().catch(() => {});
    if (mine !== attempt.current) return;
    applyGains();
    let start = pos.current >= live.current.duration - 0.02 ? 0 : pos.current;
    if (trimmed()) start = skipCuts(start, live.current.cuts);
    alignAll(start);
    publish(start);
    playingRef.current = true;
    setPlaying(true);
    try {
      await Promise.all([...sources.current.values()].map((s) => s.el.play()));
    } catch {
      if (mine === attempt.current) stopAll(pos.current);
    }
  }, [applyGains, stopAll]);

  const pause = useCallback(() => stopAll(original()?.currentTime ?? pos.current), [stopAll]);

  const seek = useCallback((t: number) => {
    let to = Math.min(live.current.duration, Math.max(0, t));
    if (trimmed()) to = skipCuts(to, live.current.cuts);
    alignAll(to);
    publish(to);
  }, []);

  // A switch of what is heard keeps playing: it only moves the gains and lines the others up.
  useEffect(() => {
    applyGains();
    const o = original();
    if (o) alignAll(o.currentTime, o);
  }, [mode, applyGains]);

  // While playing: follow the original, skip cut pauses, stop at the end, keep the others in step.
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const tick = () => {
      const o = original();
      if (!o || !playingRef.current) return;
      if (o.ended) return stopAll(o.currentTime);
      let t = o.currentTime;
      if (trimmed()) {
        const skipped = skipCuts(t, live.current.cuts);
        if (skipped !== t) {
          t = skipped;
          alignAll(t);
        }
      }
      const end = live.current.endDuration;
      if (t >= end - 0.02) return stopAll(end);
      publish(t);
      for (const { el } of sources.current.values()) if (el !== o && Math.abs(el.currentTime - t) > DRIFT) el.currentTime = t;
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing, stopAll]);

  const toggle = useCallback(() => (playingRef.current ? pause() : void play()), [pause, play]);
  return { playing, position, play: () => void play(), pause, toggle, seek };
}

import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ListenMode } from "./listen";
import type { Cut } from "./timeline";
import { useAudioGraph, type AudioGraph, type SourceUrls } from "./useAudioGraph";

// The desktop web view's media elements, once routed into an audio context, report a currentTime
// about a second ahead of what is heard while they play; what is heard follows the context's clock.
const LEAD = 1;
let now = 0;
/** Per element routed into the context: whether it was already loading its file then. */
const routedLoading: boolean[] = [];

class FakeContext {
  state: AudioContextState = "suspended";
  destination = {};
  get currentTime() {
    return this.state === "running" ? now : 0;
  }
  resume = async () => {
    this.state = "running";
  };
  close = async () => {
    this.state = "closed";
  };
  createGain = () => ({ gain: { setValueAtTime: () => {} }, connect: (next: unknown) => next });
  createMediaElementSource = (el: HTMLMediaElement) => {
    routedLoading.push(el.hasAttribute("src"));
    return { connect: (next: unknown) => next };
  };
}

interface Media {
  base: number;
  since: number | null;
  seeks: number[];
}
const media = new WeakMap<HTMLMediaElement, Media>();
const state = (el: HTMLMediaElement): Media => {
  let m = media.get(el);
  if (!m) media.set(el, (m = { base: 0, since: null, seeks: [] }));
  return m;
};
const heardOf = (m: Media) => m.base + (m.since === null ? 0 : now - m.since);
const elements: HTMLMediaElement[] = [];

beforeEach(() => {
  now = 0;
  elements.length = 0;
  routedLoading.length = 0;
  vi.stubGlobal("AudioContext", FakeContext);
  const proto = HTMLMediaElement.prototype;
  vi.spyOn(proto, "play").mockImplementation(function (this: HTMLMediaElement) {
    const m = state(this);
    if (m.since === null) m.since = now;
    return Promise.resolve();
  });
  vi.spyOn(proto, "pause").mockImplementation(function (this: HTMLMediaElement) {
    const m = state(this);
    m.base = heardOf(m);
    m.since = null;
  });
  vi.spyOn(proto, "load").mockImplementation(() => {});
  Object.defineProperty(proto, "currentTime", {
    configurable: true,
    get(this: HTMLMediaElement) {
      const m = state(this);
      return heardOf(m) + (m.since === null ? 0 : LEAD);
    },
    set(this: HTMLMediaElement, t: number) {
      const m = state(this);
      m.base = t;
      if (m.since !== null) m.since = now;
      m.seeks.push(t);
    },
  });
  const create = document.createElement.bind(document);
  vi.spyOn(document, "createElement").mockImplementation(((tag: string) => {
    const el = create(tag);
    if (tag === "audio") elements.push(el as HTMLMediaElement);
    return el;
  }) as typeof document.createElement);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete (HTMLMediaElement.prototype as { currentTime?: number }).currentTime;
});

let graph: AudioGraph;
function Player(props: { urls: SourceUrls; mode: ListenMode; cuts: Cut[]; duration: number }) {
  graph = useAudioGraph("f", props.urls, props.mode, props.cuts, props.duration, props.duration);
  return null;
}

/** Lets the clock run `seconds`, then `frames` animation frames pass. */
async function run(seconds: number, frames = 3) {
  now += seconds;
  await act(async () => {
    for (let i = 0; i < frames; i++) await new Promise((r) => requestAnimationFrame(r));
  });
}

describe("synchronised playback position", () => {
  it("counts from where playback starts, not from the elements' buffered time", async () => {
    render(<Player urls={{ original: "o.wav", enhanced: "e.wav" }} mode="enhanced" cuts={[]} duration={84.8} />);
    await act(async () => graph.play());
    // Routed before loading: an element that buffers first never lets its opening second be heard.
    expect(routedLoading.length).toBeGreaterThanOrEqual(2);
    expect(routedLoading.every((loading) => !loading)).toBe(true);
    await run(0.09);
    expect(graph.position).toBeCloseTo(0.09, 6);
    await act(async () => graph.seek(40));
    await run(0.5);
    expect(graph.position).toBeCloseTo(40.5, 6);
    await act(async () => graph.pause());
    expect(graph.position).toBeCloseTo(40.5, 6);
    // Every source still plays the heard moment: none was moved a second ahead.
    for (const el of elements.slice(-2)) expect(heardOf(state(el))).toBeCloseTo(40.5, 6);
  });

  it("lines a lagging source up with what is heard, not with the original's buffered time", async () => {
    render(<Player urls={{ original: "o.wav", enhanced: "e.wav" }} mode="enhanced" cuts={[]} duration={84.8} />);
    await act(async () => graph.play());
    await run(1);
    const [orig, enhanced] = elements.slice(-2);
    state(enhanced).base -= 0.4; // the enhanced copy stalled for 0.4 s
    await run(0, 12);
    expect(heardOf(state(enhanced))).toBeCloseTo(heardOf(state(orig)), 6);
    expect(heardOf(state(orig))).toBeCloseTo(1, 6);
  });

  it("skips a cut pause exactly at its start and lands at its end", async () => {
    render(<Player urls={{ original: "o.wav" }} mode="trimmed" cuts={[{ start: 2, end: 3 }]} duration={10} />);
    await act(async () => graph.seek(1.5));
    await act(async () => graph.play());
    await run(0.4);
    expect(graph.position).toBeCloseTo(1.9, 6);
    await run(0.15);
    const el = elements.at(-1)!;
    expect(state(el).seeks.at(-1)).toBe(3);
    await run(0.2);
    expect(graph.position).toBeCloseTo(3.2, 6);
  });

  it("stops at the end of the recording", async () => {
    render(<Player urls={{ original: "o.wav" }} mode="original" cuts={[]} duration={3} />);
    await act(async () => graph.seek(2.5));
    await act(async () => graph.play());
    await run(0.4);
    expect(graph.playing).toBe(true);
    await run(0.2);
    expect([graph.playing, graph.position]).toEqual([false, 3]);
  });
});

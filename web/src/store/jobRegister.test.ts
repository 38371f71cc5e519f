import { describe, expect, it } from "vitest";
import type { JobProgress } from "../bridge/contract";
import { initialJobRegister, reduceJob, type JobRegister } from "./jobRegister";

const snap = (jobId: string, doneUnits: number, state: JobProgress["state"] = "running", phase?: JobProgress["phase"]): JobProgress => ({
  jobId,
  phase,
  type: "export",
  module: "image",
  feature: "upscale",
  state,
  percent: doneUnits * 10,
  doneUnits,
  totalUnits: 10,
  unit: "tiles",
  etaSeconds: null,
  bytesReceived: null,
  bytesTotal: null,
});

const run = (...events: (JobProgress | null)[]): JobRegister => events.reduce(reduceJob, initialJobRegister);

describe("job register", () => {
  it.each([
    ["a first snapshot becomes current", [snap("a", 0)], "a", 0],
    ["more done units replace", [snap("a", 1), snap("a", 3)], "a", 3],
    ["fewer done units are dropped (a late start answer)", [snap("a", 3), snap("a", 1)], "a", 3],
    ["progress after the job's end leaves the register idle", [snap("a", 2), snap("a", 10, "completed"), snap("a", 2)], null, null],
    ["the end of another job keeps the current one", [snap("a", 2), snap("b", 5, "failed")], "a", 2],
    ["a cancelled job clears the register", [snap("a", 2), snap("a", 2, "cancelled")], null, null],
    ["null clears", [snap("a", 2), null], null, null],
    ["a new job replaces a running one", [snap("a", 4), snap("b", 0)], "b", 0],
  ] as const)("%s", (_name, events, id, done) => {
    const r = run(...events);
    expect(r.job?.jobId ?? null).toBe(id);
    expect(r.job?.doneUnits ?? null).toBe(done);
  });

  it("equal done units replace the snapshot (a phase change)", () => {
    const r = run(snap("a", 3, "running", "processing"), snap("a", 3, "running", "encoding"));
    expect(r.job?.phase).toBe("encoding");
  });

  it("remembers finished jobs after null clears the register", () => {
    const r = run(snap("a", 10, "completed"), null, snap("a", 1));
    expect(r.job).toBeNull();
    expect(r.finishedIds.has("a")).toBe(true);
  });
});

import type { JobProgress } from "../bridge/contract";

/** The current job and every job id that has ended during this page's life. */
export interface JobRegister {
  job: JobProgress | null;
  finishedIds: ReadonlySet<string>;
}

export const initialJobRegister: JobRegister = { job: null, finishedIds: new Set() };

/**
 * Answers and events arrive in any order, so the register never goes backwards: a snapshot of a job
 * that has ended, or one with fewer done units than the current one, is dropped.
 */
export function reduceJob(state: JobRegister, snapshot: JobProgress | null): JobRegister {
  if (snapshot === null) return { job: null, finishedIds: state.finishedIds };
  if (snapshot.state === "running") {
    if (state.finishedIds.has(snapshot.jobId)) return state;
    if (state.job && state.job.jobId === snapshot.jobId && state.job.doneUnits > snapshot.doneUnits) return state;
    return { job: snapshot, finishedIds: state.finishedIds };
  }
  const finishedIds = new Set(state.finishedIds);
  finishedIds.add(snapshot.jobId);
  const job = state.job && state.job.jobId === snapshot.jobId ? null : state.job;
  return { job, finishedIds };
}

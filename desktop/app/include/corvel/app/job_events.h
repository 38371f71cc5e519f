// The job event sink the command layer hands to every job it starts: it logs the job's start and end
// and turns the engine's job events into the interface's events, in this order at a job's end:
// "update-required" (when a pending required update now applies), "history-changed" (completed exports
// only), "job-finished", "workspace-changed"; or, for a failed job, "update-required" where it applies
// and "job-failed".
#pragma once

#include <memory>

#include "corvel/app/transport.h"
#include "corvel/jobs.h"

namespace corvel::app {

// Never fails, and never changes the job's outcome; a failed emission is ignored. Before the shell
// has stored its shared state, a finished job announces only "job-finished" and a failed one only
// "job-failed".
JobEventSink job_events(std::shared_ptr<AppHandle> app);

}  // namespace corvel::app

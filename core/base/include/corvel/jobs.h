// The job runner that runs one background job at a time on its own worker thread, and what a job's
// body and its caller exchange with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvel/errors.h"
#include "corvel/jobs_records.h"

namespace corvel {

// What a job's event sink receives.
struct JobEvent {
  struct Progress {
    JobProgress snapshot;
  };
  // The final snapshot of a completed or cancelled job.
  struct Finished {
    JobProgress snapshot;
  };
  // The final snapshot of a failed job and its error.
  struct Failed {
    JobProgress snapshot;
    AppError error;
  };
  std::variant<Progress, Finished, Failed> value;

  const JobProgress& snapshot() const;
};

// The callable that receives a job's events, shared by the caller and the job's worker. It may be
// called from any thread, also after the caller has moved on, so whatever it touches must be shared
// with it rather than borrowed.
using JobEventSink = std::shared_ptr<const std::function<void(JobEvent)>>;

template <typename F>
JobEventSink make_job_event_sink(F&& f) {
  return std::make_shared<const std::function<void(JobEvent)>>(std::forward<F>(f));
}

// The description of a job handed to JobRunner::start.
struct JobSpec {
  uint64_t total = 0;
  std::optional<Feature> feature;  // none for model downloads
  ProgressUnit unit = ProgressUnit::Tiles;
  std::optional<Module> module;  // none for model downloads
  JobType type = JobType::Preview;
};

// Why JobRunner::start did not start a job.
struct JobStartError {
  enum class Kind {
    Busy,          // another job is active; nothing happened
    WorkerFailed,  // the worker thread could not be created; no event was sent and the runner is idle
  };
  Kind kind = Kind::Busy;
  std::optional<AppError> error;  // set for WorkerFailed

  static JobStartError busy() { return JobStartError{}; }
  static JobStartError worker_failed(AppError e) { return JobStartError{Kind::WorkerFailed, std::move(e)}; }
  bool is_busy() const { return kind == Kind::Busy; }
  bool operator==(const JobStartError&) const = default;
};

class JobContext;

// Run once on the worker thread. An exception escaping it fails the job ("job worker panicked").
using JobBody = std::move_only_function<JobResult<>(JobContext&)>;
// Run once on the worker thread after a body that did not complete. An exception escaping it fails the
// job ("job cleanup panicked").
using JobCleanup = std::move_only_function<void()>;

// A shared handle on the runner: cheap to copy, all copies see the same runner. A new runner is idle.
class JobRunner {
 public:
  JobRunner();

  // Starts a job and returns its first snapshot, after the sink has received it on this thread.
  // Refused (Busy) while a job is active: the body, clean-up and sink are then released uncalled.
  std::expected<JobProgress, JobStartError> start(const JobSpec& job, JobEventSink sink, JobBody body,
                                                  JobCleanup cleanup);

  // A copy of the active job's snapshot; none when idle.
  std::optional<JobProgress> active() const;
  // Sets the cancel flag of the active job when its id is `job_id`; false otherwise.
  bool cancel(std::string_view job_id) const;
  // Cancels whatever job is active, if any.
  void cancel_active() const;
  // Waits until no job is active or the time-out has passed; true when idle at the end.
  bool wait_idle(std::chrono::steady_clock::duration timeout) const;

 private:
  friend class JobContext;
  struct Shared;

  // The worker's part of a job, on the job's own thread.
  static void run_job(JobContext& ctx, JobBody body, JobCleanup cleanup);
  // The end of every job: the runner becomes idle, waiters wake, and then the final event is sent.
  void finish(JobState state, std::optional<AppError> error, const JobEventSink& sink) const;
  // Applies `update` to the snapshot of the context's job while it is the active one and not
  // cancelled, and sends the result as progress; cancelled otherwise.
  template <typename Update>
  JobResult<> update_active(const JobContext& ctx, Update&& update) const;

  std::shared_ptr<Shared> shared_;
};

// What a job body works with. Owned by the worker thread; the body receives it by reference.
class JobContext {
 public:
  std::string id;
  std::chrono::steady_clock::time_point started;  // the job's start, for the estimate
  JobRunner runner;
  CancelFlag cancel;
  JobEventSink sink;

  // Sets the job's phase and sends a progress event; cancelled when the job was cancelled or is no
  // longer the active one.
  JobResult<> set_phase(JobPhase phase) const;
  // Records `done` units (running total) with percent and estimate, and sends a progress event;
  // cancelled when the job was cancelled or is no longer the active one.
  JobResult<> boundary(uint64_t done) const;
};

namespace jobs {

// Hands one event to a sink. An exception from the sink is swallowed and the event is lost.
void emit(const JobEventSink& sink, JobEvent event) noexcept;

// The first snapshot of a new job: running, nothing done, no estimate.
JobProgress first_snapshot(std::string job_id, const JobSpec& job);

// Whether the estimate of time left is computed at this point (per unit: tiles from 10 %, samples
// from 5 %, frames from the 20th, bytes and seconds from the first).
bool estimate_due(ProgressUnit unit, uint64_t done, double percent);

// Records a boundary in a snapshot: clamps done to the total, sets percent, the estimate once it is
// due (`elapsed_seconds` since the job started) and, for downloads, the bytes received.
void record_boundary(JobProgress& snapshot, uint64_t done, double elapsed_seconds);

}  // namespace jobs

}  // namespace corvel

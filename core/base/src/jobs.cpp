/*
 * Runs at most one background job at a time on its own worker thread and reports the job's
 * progress as events to a sink. start claims the single active slot under the shared mutex and
 * launches a worker through a replaceable launcher. It then sends the first progress event from
 * the calling thread, and only after that lets the worker run. The body reports through
 * JobContext::set_phase and boundary: each update edits the shared snapshot under the mutex and
 * emits a copy outside it. finish empties the slot, wakes wait_idle callers and sends the final
 * event, while cancel sets the job's atomic flag, which the body meets as a cancelled result on
 * its next update.
 */
#include "corvel/jobs.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "corvel/platform/threads.h"
#include "jobs_worker.h"

namespace corvel {

// ---------------------------------------------------------------------------------------------------
// Worker threads

namespace jobs::detail {
namespace {
// The launcher in use, read atomically at each start; replace_worker_launcher swaps it.
std::atomic<WorkerLauncher> g_launcher{&launch_worker_thread};
}  // namespace

bool launch_worker_thread(std::move_only_function<void()>& work) {
  return platform::start_named_thread("corvel-job", std::move(work));
}

// Returns the previous launcher, so a caller can put it back afterwards.
WorkerLauncher replace_worker_launcher(WorkerLauncher launcher) { return g_launcher.exchange(launcher); }

}  // namespace jobs::detail

// ---------------------------------------------------------------------------------------------------
// Progress records

const JobProgress& JobEvent::snapshot() const {
  // Every alternative of the event variant carries a `snapshot` member; the returned reference
  // points into `value` and lives as long as the event does.
  return std::visit([](const auto& e) -> const JobProgress& { return e.snapshot; }, value);
}

namespace jobs {

void emit(const JobEventSink& sink, JobEvent event) noexcept {
  // Both the holder and the callable it refers to must be non-empty; either being empty drops the
  // event silently.
  if (!sink || !*sink) return;
  try {
    (*sink)(std::move(event));
  } catch (...) {
    // The interface may miss one event, but a failing sink must not take the job or the runner down.
  }
}

// Byte jobs also start their byte counters at 0 of `total`, so those fields serialize as numbers,
// not null.
JobProgress first_snapshot(std::string job_id, const JobSpec& job) {
  JobProgress p;
  p.job_id = std::move(job_id);
  p.type = job.type;
  p.module = job.module;
  p.feature = job.feature;
  p.state = JobState::Running;
  p.total_units = job.total;
  p.unit = job.unit;
  if (job.unit == ProgressUnit::Bytes) {
    p.bytes_received = 0;
    p.bytes_total = job.total;
  }
  return p;
}

// Decides whether enough work is done for an ETA: tiles need 10 percent, frames 20 frames, samples
// 5 percent, and bytes or seconds any progress. Each case requires done > 0, which keeps
// record_boundary from dividing by zero.
bool estimate_due(ProgressUnit unit, uint64_t done, double percent) {
  switch (unit) {
    case ProgressUnit::Tiles:
      return percent >= 10.0 && done > 0;
    case ProgressUnit::Frames:
      return done >= 20;
    case ProgressUnit::Bytes:
    case ProgressUnit::Seconds:
      return done > 0;
    case ProgressUnit::Samples:
      return percent >= 5.0 && done > 0;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// Example: 200 tiles in total and 30 done after 12 s give 15 percent, so an ETA is due: 12 / 30 *
// 170 = 68 s. Clamping `done` to the total keeps percent at or below 100 and keeps `total_units -
// done` from wrapping. With a total of 0, done clamps to 0 and no ETA is set.
void record_boundary(JobProgress& snapshot, uint64_t done, double elapsed_seconds) {
  done = std::min(done, snapshot.total_units);
  snapshot.done_units = done;
  snapshot.percent = snapshot.total_units == 0
                         ? 0.0
                         : static_cast<double>(done) * 100.0 / static_cast<double>(snapshot.total_units);
  // When no estimate is due, eta_seconds keeps whatever value it already had.
  if (estimate_due(snapshot.unit, done, snapshot.percent)) {
    snapshot.eta_seconds =
        elapsed_seconds / static_cast<double>(done) * static_cast<double>(snapshot.total_units - done);
  }
  if (snapshot.unit == ProgressUnit::Bytes) snapshot.bytes_received = done;
}

}  // namespace jobs

// ---------------------------------------------------------------------------------------------------
// Runner

struct JobRunner::Shared {
  // The one running job: its latest snapshot and the cancel flag it shares with its JobContext.
  struct Active {
    JobProgress snapshot;
    CancelFlag cancel;
  };
  std::mutex mutex;
  std::condition_variable idle;
  // Empty while idle; start fills it and take_active empties it.
  std::optional<Active> active;

  // Leaves the runner idle and wakes every waiter; returns the record that was active, if any.
  std::optional<Active> take_active() {
    std::optional<Active> taken;
    {
      std::lock_guard lock(mutex);
      // Swapping inside the lock and notifying after it means a woken waiter finds the slot
      // already empty.
      taken.swap(active);
    }
    idle.notify_all();
    return taken;
  }
};

// Body (unless cancelled first), clean-up after a job that did not complete, then the end of the job.
void JobRunner::run_job(JobContext& ctx, JobBody body, JobCleanup cleanup) {
  // A cancel flag set before the worker starts skips the body, but the clean-up still runs because
  // the state is not Completed.
  JobState state = JobState::Completed;
  std::optional<AppError> error;
  auto fail_with = [&](AppError e) {
    state = JobState::Failed;
    error = std::move(e);
  };

  if (ctx.cancel->load(std::memory_order_acquire)) {
    state = JobState::Cancelled;
  } else {
    try {
      // An empty body is reported the same way as a throwing one, through the catch below.
      if (!body) throw std::bad_function_call();
      JobResult<> result = body(ctx);
      if (!result) {
        if (result.error().is_cancelled()) {
          state = JobState::Cancelled;
        } else {
          // An error that carries no AppError is reported as Internal.
          fail_with(result.error().error.value_or(AppError::make(ErrorCode::Internal)));
        }
      }
    } catch (...) {
      fail_with(AppError::internal("job worker panicked"));
    }
  }
  // What the body owned goes now, on this thread, before the clean-up and the final event (a model
  // download finishes its partial file when its body is released).
  body = nullptr;

  // Clean-up runs only for a cancelled or failed job. If it throws, even a cancellation ends as
  // Failed.
  if (state != JobState::Completed) {
    try {
      if (cleanup) cleanup();
    } catch (...) {
      fail_with(AppError::internal("job cleanup panicked"));
    }
  }
  cleanup = nullptr;

  ctx.runner.finish(state, std::move(error), ctx.sink);
}

JobRunner::JobRunner() : shared_(std::make_shared<Shared>()) {}

// Returns the first snapshot, or busy while another job holds the slot.
std::expected<JobProgress, JobStartError> JobRunner::start(const JobSpec& job, JobEventSink sink,
                                                           JobBody body, JobCleanup cleanup) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::string id = new_uuid();
  JobProgress first = jobs::first_snapshot(id, job);
  {
    std::lock_guard lock(shared_->mutex);
    // Checking and claiming happen under one lock, so two concurrent starts cannot both win.
    if (shared_->active) return std::unexpected(JobStartError::busy());
    shared_->active = Shared::Active{first, cancel};
  }

  JobContext ctx{std::move(id), std::chrono::steady_clock::now(), *this, std::move(cancel), sink};
  // The worker waits for the first progress event to be sent from this thread, so that event is
  // always the job's first; and the thread is created before that event, so a job whose worker
  // cannot start never shows up at all.
  std::promise<void> go;
  std::move_only_function<void()> work = [ctx = std::move(ctx), body = std::move(body),
                                          cleanup = std::move(cleanup), ready = go.get_future()]() mutable {
    ready.wait();
    run_job(ctx, std::move(body), std::move(cleanup));
  };
  // On failure the work is dropped uncalled and the slot is freed, which also wakes wait_idle
  // callers; no event is ever sent for this job.
  if (!jobs::detail::g_launcher.load()(work)) {
    work = nullptr;
    shared_->take_active();
    return std::unexpected(JobStartError::worker_failed(AppError::internal("could not start job worker")));
  }

  // Emitted before set_value releases the worker, so no progress from the body can come before it.
  jobs::emit(sink, JobEvent{JobEvent::Progress{first}});
  go.set_value();
  return first;
}

std::optional<JobProgress> JobRunner::active() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->active) return std::nullopt;
  return shared_->active->snapshot;
}

// Matching the id means a stale id cannot cancel a newer job.
bool JobRunner::cancel(std::string_view job_id) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->active || shared_->active->snapshot.job_id != job_id) return false;
  shared_->active->cancel->store(true, std::memory_order_seq_cst);
  return true;
}

void JobRunner::cancel_active() const {
  // If the job ends between active() and cancel(), the id check makes this call do nothing.
  if (auto snapshot = active()) cancel(snapshot->job_id);
}

bool JobRunner::wait_idle(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(shared_->mutex);
  const auto idle = [&] { return !shared_->active.has_value(); };
  // A time-out past the clock's range ("wait for ever") would overflow the deadline into the past.
  const auto now = std::chrono::steady_clock::now();
  // A timeout of duration::max() takes this branch, because `now + timeout` would not fit the
  // clock.
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    shared_->idle.wait(lock, idle);
    return true;
  }
  return shared_->idle.wait_until(lock, now + timeout, idle);
}

void JobRunner::finish(JobState state, std::optional<AppError> error, const JobEventSink& sink) const {
  std::optional<Shared::Active> taken = shared_->take_active();
  // An already empty slot means the job was ended elsewhere, and no second final event is sent.
  if (!taken) return;
  JobProgress snapshot = std::move(taken->snapshot);
  taken.reset();  // the job's cancel flag

  snapshot.state = state;
  if (state == JobState::Completed) {
    snapshot.percent = 100.0;
    snapshot.done_units = snapshot.total_units;
    if (snapshot.unit == ProgressUnit::Bytes) snapshot.bytes_received = snapshot.bytes_total;
  }
  // Only a failure carries an error. A cancelled job goes out as Finished with state Cancelled,
  // and its progress numbers are left as they were.
  if (error) {
    jobs::emit(sink, JobEvent{JobEvent::Failed{std::move(snapshot), std::move(*error)}});
  } else {
    jobs::emit(sink, JobEvent{JobEvent::Finished{std::move(snapshot)}});
  }
}

template <typename Update>
JobResult<> JobRunner::update_active(const JobContext& ctx, Update&& update) const {
  // The flag is checked first without the lock. A body that passes this result on ends as
  // Cancelled in run_job.
  if (!ctx.cancel || ctx.cancel->load(std::memory_order_acquire)) return job_cancelled();
  JobProgress copy;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->active || shared_->active->snapshot.job_id != ctx.id) return job_cancelled();
    update(shared_->active->snapshot);
    copy = shared_->active->snapshot;
  }
  // Emitted outside the lock, so a slow sink does not hold up active(), cancel() or wait_idle().
  jobs::emit(ctx.sink, JobEvent{JobEvent::Progress{std::move(copy)}});
  return {};
}

JobResult<> JobContext::set_phase(JobPhase phase) const {
  return runner.update_active(*this, [phase](JobProgress& snapshot) { snapshot.phase = phase; });
}

JobResult<> JobContext::boundary(uint64_t done) const {
  // Elapsed time is measured from the moment start built the context, just before the worker
  // launched.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return runner.update_active(
      *this, [done, elapsed](JobProgress& snapshot) { jobs::record_boundary(snapshot, done, elapsed); });
}

}  // namespace corvel

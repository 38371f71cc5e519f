/*
 * Tests the job machinery in two layers: the pure progress arithmetic (first_snapshot,
 * record_boundary, estimate_due) and the JobRunner that runs one job at a time on a named worker
 * thread. A job is started with a spec, an event sink, a body and a clean-up. The body reports
 * through its JobContext, and the sink receives progress events followed by exactly one final
 * Finished or Failed event. The Signal and Recorder helpers let the test thread and the job body
 * wait on each other. Every wait is bounded by kPatience, so a runner that hangs fails the test
 * instead of blocking it.
 */
#include "corvel/jobs.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs_worker.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 30s;  // only reached when the runner has hung

// A one-shot signal between the test thread and a job body.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Returns false only if kPatience runs out first. The predicate form also catches a set() that
  // happened before the wait began.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Any alternative other than Progress counts as final, which covers both Finished and Failed.
bool is_final(const JobEvent& e) { return !std::holds_alternative<JobEvent::Progress>(e.value); }

// Stands in for the command layer's per-job sink: keeps every event with the thread it arrived on.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<JobEvent> events;
  // Kept in step with events: threads[i] is the thread that delivered events[i].
  std::vector<std::thread::id> threads;
  std::function<void(const JobEvent&)> hook;  // runs inside the sink, before the event is kept

  // Returns whatever was kept, even after a time-out, so the test can go on and report what it saw
  // after the failed expectation.
  std::vector<JobEvent> wait_final() {
    std::unique_lock lock(mutex);
    const bool done =
        cv.wait_for(lock, kPatience, [&] { return !events.empty() && is_final(events.back()); });
    EXPECT_TRUE(done) << "no final event";
    return events;
  }
  std::vector<JobEvent> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// The lambda holds the shared_ptr, so the recorder lives as long as the sink does. The hook runs
// before the lock is taken, so it may call back into the runner, and the notify comes after the
// lock is released.
JobEventSink sink_for(const std::shared_ptr<Recorder>& rec) {
  return make_job_event_sink([rec](JobEvent e) {
    if (rec->hook) rec->hook(e);
    {
      std::lock_guard lock(rec->mutex);
      rec->events.push_back(std::move(e));
      rec->threads.push_back(std::this_thread::get_id());
    }
    rec->cv.notify_all();
  });
}

// Builds an image upscale export counted in tiles, with the given total.
JobSpec tile_job(uint64_t total) {
  return JobSpec{total, Feature::Upscale, ProgressUnit::Tiles, Module::Image, JobType::Export};
}

// Throws std::bad_variant_access unless the event is Failed, so callers check the alternative
// first.
const JobEvent::Failed& failed_of(const JobEvent& e) { return std::get<JobEvent::Failed>(e.value); }

// ---------------------------------------------------------------------------------------------------
// Progress arithmetic

TEST(JobProgressMath, EstimateThresholdsPerUnit) {
  struct Case {
    ProgressUnit unit;
    uint64_t done;
    double percent;
    bool due;
  };
  // Each row fixes one unit's rule. Tiles need 10 percent and at least one done unit; frames flip
  // at 20 done whatever the percent; bytes and seconds need one done unit; samples flip between
  // (4, 4.99) and (5, 5.0) and never at zero done.
  const Case cases[] = {
      {ProgressUnit::Tiles, 9, 9.0, false},    {ProgressUnit::Tiles, 10, 10.0, true},
      {ProgressUnit::Tiles, 0, 10.0, false},   {ProgressUnit::Tiles, 1, 50.0, true},
      {ProgressUnit::Frames, 19, 95.0, false}, {ProgressUnit::Frames, 20, 0.1, true},
      {ProgressUnit::Bytes, 0, 0.0, false},    {ProgressUnit::Bytes, 1, 0.0, true},
      {ProgressUnit::Seconds, 0, 0.0, false},  {ProgressUnit::Seconds, 1, 0.01, true},
      {ProgressUnit::Samples, 4, 4.99, false}, {ProgressUnit::Samples, 5, 5.0, true},
      {ProgressUnit::Samples, 0, 5.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobs::estimate_due(c.unit, c.done, c.percent), c.due)
        << to_string(c.unit) << " done " << c.done << " percent " << c.percent;
  }
}

TEST(JobProgressMath, TilesEstimateStartsAtTenPercentAndIsKeptBelowThreshold) {
  JobProgress p = jobs::first_snapshot("t", tile_job(100));
  // With 100 tiles, done 1 to 9 stays under 10 percent, so no estimate is made yet.
  for (uint64_t done = 1; done <= 9; ++done) {
    jobs::record_boundary(p, done, 1.0);
    EXPECT_FALSE(p.eta_seconds) << done;
  }
  jobs::record_boundary(p, 10, 5.0);
  EXPECT_DOUBLE_EQ(p.percent, 10.0);
  ASSERT_TRUE(p.eta_seconds);
  // The third argument acts as elapsed time: 5.0 s over 10 tiles is 0.5 s a tile, times 90
  // remaining, giving 45 s.
  EXPECT_DOUBLE_EQ(*p.eta_seconds, 5.0 / 10 * 90);

  // The estimate is not recomputed when a later report falls below the threshold again.
  JobProgress frames = jobs::first_snapshot(
      "f", JobSpec{1000, Feature::Upscale, ProgressUnit::Frames, Module::Video, JobType::Export});
  jobs::record_boundary(frames, 20, 2.0);
  ASSERT_TRUE(frames.eta_seconds);
  // 2.0 s over 20 frames is 0.1 s a frame, times 980 remaining, giving 98 s.
  EXPECT_DOUBLE_EQ(*frames.eta_seconds, 2.0 / 20 * 980);
  jobs::record_boundary(frames, 19, 100.0);
  EXPECT_DOUBLE_EQ(*frames.eta_seconds, 2.0 / 20 * 980);
  // done_units follows the report even when it goes backwards; only the estimate is left
  // untouched.
  EXPECT_EQ(frames.done_units, 19u);
}

TEST(JobProgressMath, DoneIsClampedToTotalAndZeroTotalStaysAtZero) {
  JobProgress p = jobs::first_snapshot("t", tile_job(8));
  // 50 done of 8 is clamped to 8, which gives 100 percent and an estimate of zero seconds
  // remaining.
  jobs::record_boundary(p, 50, 4.0);
  EXPECT_EQ(p.done_units, 8u);
  EXPECT_EQ(p.percent, 100.0);
  EXPECT_EQ(p.eta_seconds, 0.0);

  JobProgress empty = jobs::first_snapshot(
      "e", JobSpec{0, std::nullopt, ProgressUnit::Bytes, std::nullopt, JobType::Download});
  // With a total of 0, the done count stays at 0 whatever is reported, so percent never divides by
  // zero and no estimate appears.
  jobs::record_boundary(empty, 7, 4.0);
  EXPECT_EQ(empty.done_units, 0u);
  EXPECT_EQ(empty.percent, 0.0);
  EXPECT_FALSE(empty.eta_seconds);
  EXPECT_EQ(empty.bytes_received, 0u);
}

TEST(JobProgressMath, FirstSnapshotCarriesBytesOnlyForDownloads) {
  const JobProgress image = jobs::first_snapshot("i", tile_job(12));
  EXPECT_EQ(image.state, JobState::Running);
  EXPECT_EQ(image.total_units, 12u);
  EXPECT_FALSE(image.bytes_received);
  EXPECT_FALSE(image.bytes_total);
  EXPECT_FALSE(image.phase);

  JobProgress download = jobs::first_snapshot(
      "d", JobSpec{4096, std::nullopt, ProgressUnit::Bytes, std::nullopt, JobType::Download});
  EXPECT_EQ(download.bytes_received, 0u);
  EXPECT_EQ(download.bytes_total, 4096u);
  jobs::record_boundary(download, 500, 1.0);
  // For downloads, bytes_received mirrors the done count passed to record_boundary.
  EXPECT_EQ(download.bytes_received, 500u);
}

// ---------------------------------------------------------------------------------------------------
// Runner without a worker

TEST(JobRunner, IdleRunnerAnswersWithoutAJob) {
  // A runner that never started a job: cancel by id finds nothing, cancel_active is a no-op, and
  // wait_idle succeeds at once with a zero time-out.
  JobRunner runner;
  EXPECT_FALSE(runner.active());
  EXPECT_FALSE(runner.cancel("00000000-0000-4000-8000-000000000000"));
  runner.cancel_active();
  EXPECT_TRUE(runner.wait_idle(0s));
}

TEST(JobRunner, WorkerThatCannotStartIsAnErrorNotAnAcceptedJob) {
  const auto previous =
      jobs::detail::replace_worker_launcher([](std::move_only_function<void()>&) { return false; });
  JobRunner runner;
  auto rec = std::make_shared<Recorder>();
  // Both closures capture owned, so a use count of 1 afterwards proves the runner dropped both the
  // body and the clean-up.
  auto owned = std::make_shared<int>(0);
  bool ran = false;
  auto result = runner.start(
      tile_job(3), sink_for(rec),
      [&ran, owned](JobContext&) -> JobResult<> {
        ran = true;
        return {};
      },
      [&ran, owned] { ran = true; });
  jobs::detail::replace_worker_launcher(previous);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JobStartError::Kind::WorkerFailed);
  ASSERT_TRUE(result.error().error);
  EXPECT_EQ(result.error().error->code, ErrorCode::Internal);
  EXPECT_EQ(result.error().error->detail, "could not start job worker");
  EXPECT_FALSE(ran);
  EXPECT_EQ(owned.use_count(), 1) << "body and clean-up must be released";
  EXPECT_TRUE(rec->snapshot().empty()) << "no event for a job that never started";
  EXPECT_FALSE(runner.active());
  EXPECT_TRUE(runner.wait_idle(0s));

  // The refused start must leave the runner able to take the next job normally.
  auto next = runner.start(
      tile_job(1), sink_for(rec), [](JobContext&) -> JobResult<> { return {}; }, [] {});
  ASSERT_TRUE(next);
  rec->wait_final();
}

// ---------------------------------------------------------------------------------------------------
// Runner with its worker

TEST(JobRunnerConcurrency, EventsArriveInOrderWithOneFinalEventAfterTheRunnerIsIdle) {
  JobRunner runner;
  auto rec = std::make_shared<Recorder>();
  std::atomic<bool> start_returned{false};
  std::vector<bool> returned_at_event;
  std::optional<bool> idle_at_final;
  // The hook holds a copy of the runner, and the copy is expected to see the same job, as the idle
  // check on the final event shows.
  rec->hook = [&, runner](const JobEvent& e) {
    returned_at_event.push_back(start_returned.load());
    if (is_final(e)) idle_at_final = !runner.active() && runner.wait_idle(0s);
  };
  std::string worker_name;
  std::vector<bool> step_results;

  auto first = runner.start(
      tile_job(4), sink_for(rec),
      [&](JobContext& ctx) -> JobResult<> {
        // 16 bytes is the size limit for thread names under pthreads, including the terminating
        // NUL.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        worker_name = name;
        step_results.push_back(ctx.set_phase(JobPhase::Processing).has_value());
        for (uint64_t done = 1; done <= 4; ++done) step_results.push_back(ctx.boundary(done).has_value());
        return {};
      },
      [] { ADD_FAILURE() << "a completed job runs no clean-up"; });
  start_returned = true;
  ASSERT_TRUE(first);
  const auto events = rec->wait_final();

  // Seven events: the first snapshot, one for the phase, four boundaries and the final one.
  ASSERT_EQ(events.size(), 7u);
  // The first snapshot is delivered synchronously on the caller's thread, inside start, and equals
  // the value start returns.
  EXPECT_FALSE(returned_at_event[0]) << "first progress comes before start returns";
  EXPECT_EQ(rec->threads[0], std::this_thread::get_id());
  EXPECT_EQ(events[0].snapshot(), *first);
  EXPECT_TRUE(is_uuid(first->job_id));
  EXPECT_EQ(worker_name, "corvel-job");
  EXPECT_EQ(step_results, std::vector<bool>(5, true));
  EXPECT_EQ(events[1].snapshot().phase, JobPhase::Processing);
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(is_final(events[i])) << i;
  // events[3] is the second boundary: 2 of 4 tiles is 50 percent.
  EXPECT_EQ(events[3].snapshot().done_units, 2u);
  EXPECT_EQ(events[3].snapshot().percent, 50.0);

  ASSERT_TRUE(std::holds_alternative<JobEvent::Finished>(events[6].value));
  const JobProgress& last = events[6].snapshot();
  EXPECT_EQ(last.state, JobState::Completed);
  EXPECT_EQ(last.percent, 100.0);
  EXPECT_EQ(last.done_units, 4u);
  EXPECT_EQ(last.phase, JobPhase::Processing);
  // The final event keeps the last estimate instead of clearing it. The tiles rule is met at the
  // first boundary (25 percent), so an estimate exists.
  EXPECT_EQ(last.eta_seconds, events[5].snapshot().eta_seconds);
  EXPECT_TRUE(last.eta_seconds);
  // By the time the final event reaches the sink, the runner already reports itself idle.
  EXPECT_EQ(idle_at_final, true);
}

TEST(JobRunnerConcurrency, SecondStartIsRefusedWithoutSideEffects) {
  JobRunner runner;
  auto rec = std::make_shared<Recorder>();
  Signal release;
  auto first = runner.start(
      tile_job(2), sink_for(rec),
      [&](JobContext& ctx) -> JobResult<> {
        if (!ctx.boundary(1)) return job_failed(AppError::internal("unexpected"));
        release.wait();
        return {};
      },
      [] {});
  ASSERT_TRUE(first);

  auto other = std::make_shared<Recorder>();
  auto owned = std::make_shared<int>(0);
  bool called = false;
  // A busy refusal carries no error payload, releases both closures without calling them, sends
  // nothing to the second sink, and leaves the first job active.
  auto refused = runner.start(
      tile_job(9), sink_for(other),
      [&called, owned](JobContext&) -> JobResult<> {
        called = true;
        return {};
      },
      [&called, owned] { called = true; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_busy());
  EXPECT_FALSE(refused.error().error);
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_FALSE(called);
  EXPECT_TRUE(other->snapshot().empty());
  ASSERT_TRUE(runner.active());
  EXPECT_EQ(runner.active()->job_id, first->job_id);
  EXPECT_EQ(runner.active()->total_units, 2u);

  release.set();
  const auto events = rec->wait_final();
  EXPECT_EQ(events.back().snapshot().state, JobState::Completed);
  EXPECT_TRUE(other->snapshot().empty());
}

TEST(JobRunnerConcurrency, CancelBeforeTheBodyRunsSkipsTheBodyAndRunsTheCleanup) {
  JobRunner runner;
  auto rec = std::make_shared<Recorder>();
  // The worker does not look at the flag before the first progress event has been delivered, so a
  // cancel from inside that delivery always lands before the body would start.
  rec->hook = [runner](const JobEvent& e) {
    if (!is_final(e)) {
      EXPECT_TRUE(runner.cancel(e.snapshot().job_id));
    }
  };
  std::atomic<bool> body_ran{false};
  std::atomic<int> cleanups{0};
  auto first = runner.start(
      tile_job(3), sink_for(rec),
      [&](JobContext&) -> JobResult<> {
        body_ran = true;
        return {};
      },
      [&] { ++cleanups; });
  ASSERT_TRUE(first);
  const auto events = rec->wait_final();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<JobEvent::Finished>(events[1].value));
  EXPECT_EQ(events[1].snapshot().state, JobState::Cancelled);
  EXPECT_EQ(events[1].snapshot().percent, 0.0);
  EXPECT_FALSE(body_ran);
  EXPECT_EQ(cleanups, 1);
}

TEST(JobRunnerConcurrency, CancelDuringTheBodyIsSeenAtTheNextBoundary) {
  // Runs once with cancel by id and once with cancel_active; both paths must behave the same.
  for (const bool by_id : {true, false}) {
    SCOPED_TRACE(by_id ? "cancel by id" : "cancel_active");
    JobRunner runner;
    auto rec = std::make_shared<Recorder>();
    Signal reported, cancelled;
    std::optional<bool> after_cancel;
    std::atomic<int> cleanups{0};
    auto first = runner.start(
        tile_job(4), sink_for(rec),
        [&](JobContext& ctx) -> JobResult<> {
          if (!ctx.boundary(2)) return job_failed(AppError::internal("unexpected"));
          reported.set();
          cancelled.wait();
          auto step = ctx.boundary(3);
          after_cancel = step.has_value();
          // Passing the refused boundary's error back out is what ends the job as Cancelled and
          // triggers the single clean-up run.
          if (!step) return std::unexpected(step.error());
          return {};
        },
        [&] { ++cleanups; });
    ASSERT_TRUE(first);
    ASSERT_TRUE(reported.wait());
    // A wrong id is refused and must not disturb the running job.
    EXPECT_FALSE(runner.cancel("not-this-job"));
    if (by_id) {
      EXPECT_TRUE(runner.cancel(first->job_id));
    } else {
      runner.cancel_active();
    }
    cancelled.set();
    const auto events = rec->wait_final();

    EXPECT_EQ(after_cancel, false);
    EXPECT_EQ(cleanups, 1);
    ASSERT_EQ(events.size(), 3u) << "no progress event for the refused boundary";
    // The final event keeps the last accepted boundary: 2 of 4 tiles, 50 percent.
    EXPECT_EQ(events[2].snapshot().state, JobState::Cancelled);
    EXPECT_EQ(events[2].snapshot().done_units, 2u);
    EXPECT_EQ(events[2].snapshot().percent, 50.0);
  }
}

// Cancellation is only seen at boundaries. A body that never reports one and returns success
// completes, and no clean-up runs.
TEST(JobRunnerConcurrency, BodyThatSucceedsCompletesEvenWhenCancelledMeanwhile) {
  JobRunner runner;
  auto rec = std::make_shared<Recorder>();
  Signal started, cancelled;
  auto first = runner.start(
      tile_job(1), sink_for(rec),
      [&](JobContext&) -> JobResult<> {
        started.set();
        cancelled.wait();
        return {};
      },
      [] { ADD_FAILURE() << "a completed job runs no clean-up"; });
  ASSERT_TRUE(first);
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(runner.cancel(first->job_id));
  cancelled.set();
  EXPECT_EQ(rec->wait_final().back().snapshot().state, JobState::Completed);
}

TEST(JobRunnerConcurrency, FailuresAndFatalStopsEndTheJobFailed) {
  struct Case {
    const char* name;
    std::function<JobResult<>()> body;
    bool cleanup_throws;
    JobState state;
    std::optional<ErrorCode> code;
    std::optional<std::string> detail;
  };
  // Expected outcomes: a body error keeps its own code; a throwing body becomes Internal "job
  // worker panicked"; a throwing clean-up becomes Internal "job cleanup panicked" and replaces any
  // body error; a cancelled body finishes Cancelled; a completed job never runs its clean-up.
  const Case cases[] = {
      {"body fails", [] { return JobResult<>(job_failed(AppError::make(ErrorCode::DiskFull))); }, false,
       JobState::Failed, ErrorCode::DiskFull, std::nullopt},
      {"body stops fatally", []() -> JobResult<> { throw std::runtime_error("boom"); }, false,
       JobState::Failed, ErrorCode::Internal, "job worker panicked"},
      {"clean-up stops after a cancellation", [] { return JobResult<>(job_cancelled()); }, true,
       JobState::Failed, ErrorCode::Internal, "job cleanup panicked"},
      {"clean-up stop replaces the body's error",
       [] { return JobResult<>(job_failed(AppError::make(ErrorCode::EncodeFailed))); }, true,
       JobState::Failed, ErrorCode::Internal, "job cleanup panicked"},
      {"body cancelled", [] { return JobResult<>(job_cancelled()); }, false, JobState::Cancelled,
       std::nullopt, std::nullopt},
      {"completed job never runs a throwing clean-up", [] { return JobResult<>(); }, true,
       JobState::Completed, std::nullopt, std::nullopt},
  };
  JobRunner runner;  // one runner for all: each failure must leave it idle and usable
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    std::atomic<int> cleanups{0};
    auto first = runner.start(
        tile_job(2), sink_for(rec), [&](JobContext&) { return c.body(); },
        [&] {
          ++cleanups;
          if (c.cleanup_throws) throw std::runtime_error("cleanup");
        });
    ASSERT_TRUE(first);
    const auto events = rec->wait_final();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].snapshot().state, c.state);
    // The clean-up runs exactly once on every ending except Completed.
    EXPECT_EQ(cleanups, c.state == JobState::Completed ? 0 : 1);
    if (c.code) {
      ASSERT_TRUE(std::holds_alternative<JobEvent::Failed>(events[1].value));
      EXPECT_EQ(failed_of(events[1]).error.code, *c.code);
      EXPECT_EQ(failed_of(events[1]).error.detail, c.detail);
    } else {
      EXPECT_TRUE(std::holds_alternative<JobEvent::Finished>(events[1].value));
    }
    EXPECT_TRUE(runner.wait_idle(kPatience));
  }
}

// Checks the order on the worker: the body closure is destroyed first, then the clean-up runs,
// then the final event is sent.
TEST(JobRunnerConcurrency, BodyIsReleasedOnTheWorkerBeforeCleanupAndFinalEvent) {
  struct Guard {
    std::shared_ptr<std::vector<std::string>> log;
    std::shared_ptr<std::mutex> mutex;
    std::thread::id caller;
    ~Guard() {
      std::lock_guard lock(*mutex);
      // Logs which thread ran the destructor, so releasing the body on the caller's thread shows
      // up as a different log entry.
      log->push_back(std::this_thread::get_id() == caller ? "body released on caller" : "body released");
    }
  };
  auto log = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto note = [log, mutex](std::string what) {
    std::lock_guard lock(*mutex);
    log->push_back(std::move(what));
  };
  auto rec = std::make_shared<Recorder>();
  rec->hook = [note](const JobEvent& e) {
    if (is_final(e)) note("final event");
  };
  JobRunner runner;
  auto guard = std::make_shared<Guard>(log, mutex, std::this_thread::get_id());
  auto first = runner.start(
      tile_job(1), sink_for(rec),
      [guard = std::move(guard)](JobContext&) -> JobResult<> { return job_cancelled(); },
      [note] { note("clean-up"); });
  ASSERT_TRUE(first);
  rec->wait_final();
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*log, (std::vector<std::string>{"body released", "clean-up", "final event"}));
}

TEST(JobRunnerConcurrency, DownloadJobReportsBytesAndCompletesWithAllBytes) {
  JobRunner runner;
  auto rec = std::make_shared<Recorder>();
  auto first = runner.start(
      JobSpec{2000, std::nullopt, ProgressUnit::Bytes, std::nullopt, JobType::Download}, sink_for(rec),
      [](JobContext& ctx) { return ctx.boundary(500); }, [] {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes_received, 0u);
  EXPECT_EQ(first->bytes_total, 2000u);
  const auto events = rec->wait_final();
  // Three events: the first snapshot, one boundary and the final one. 500 of 2000 bytes is 25
  // percent.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].snapshot().bytes_received, 500u);
  EXPECT_EQ(events[1].snapshot().percent, 25.0);
  // On completion both the done count and the byte count jump to the full total of 2000.
  EXPECT_EQ(events[2].snapshot().bytes_received, 2000u);
  EXPECT_EQ(events[2].snapshot().done_units, 2000u);
}

TEST(JobRunnerConcurrency, EmptyJobReportsZeroPercentUntilItCompletes) {
  JobRunner runner;
  auto rec = std::make_shared<Recorder>();
  auto first = runner.start(
      JobSpec{0, Feature::Trim, ProgressUnit::Samples, Module::Audio, JobType::Export}, sink_for(rec),
      [](JobContext& ctx) -> JobResult<> {
        for (uint64_t done : {0u, 5u, 100u}) {
          if (auto step = ctx.boundary(done); !step) return step;
        }
        return {};
      },
      [] {});
  ASSERT_TRUE(first);
  const auto events = rec->wait_final();
  // Five events: the first snapshot, one per reported boundary (0, 5 and 100) and the final one.
  // The loop skips the snapshot at index 0.
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(events[i].snapshot().percent, 0.0);
    EXPECT_EQ(events[i].snapshot().done_units, 0u);
    EXPECT_FALSE(events[i].snapshot().eta_seconds);
  }
  // With a total of 0, percent stays at 0 for every boundary and becomes 100 only on completion.
  EXPECT_EQ(events[4].snapshot().percent, 100.0);
}

TEST(JobRunnerConcurrency, SinkThatThrowsLosesItsEventsButNotTheJob) {
  JobRunner runner;
  auto count = std::make_shared<std::atomic<int>>(0);
  auto final_seen = std::make_shared<Signal>();
  // Throws on every delivery. The count of 3 proves the snapshot, the boundary and the final event
  // were each still attempted, and the body's boundary was still accepted.
  auto sink = make_job_event_sink([count, final_seen](JobEvent e) {
    ++*count;
    if (is_final(e)) final_seen->set();
    throw std::runtime_error("interface gone");
  });
  std::atomic<bool> boundary_ok{false};
  auto first = runner.start(
      tile_job(1), sink,
      [&](JobContext& ctx) -> JobResult<> {
        boundary_ok = ctx.boundary(1).has_value();
        return {};
      },
      [] {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(final_seen->wait());
  EXPECT_EQ(count->load(), 3);
  EXPECT_TRUE(boundary_ok);
  // The runner is idle by the time the final event is delivered, so a zero time-out already
  // succeeds.
  EXPECT_TRUE(runner.wait_idle(0s));
}

TEST(JobRunnerConcurrency, StaleContextCannotTouchTheNextJob) {
  JobRunner runner;
  auto old_rec = std::make_shared<Recorder>();
  std::optional<JobContext> stale;
  ASSERT_TRUE(runner.start(
      tile_job(4), sink_for(old_rec),
      [&](JobContext& ctx) -> JobResult<> {
        // Copies the context out of the body so it can be used after that job has ended.
        stale = ctx;
        return {};
      },
      [] {}));
  old_rec->wait_final();

  auto rec = std::make_shared<Recorder>();
  Signal release;
  auto second = runner.start(
      tile_job(4), sink_for(rec),
      [&](JobContext&) -> JobResult<> {
        release.wait();
        return {};
      },
      [] {});
  ASSERT_TRUE(second);
  ASSERT_TRUE(stale);
  // A context from a finished job is refused, and nothing it tries reaches either the new job or
  // the old sink.
  EXPECT_FALSE(stale->boundary(3));
  EXPECT_FALSE(stale->set_phase(JobPhase::Encoding));
  EXPECT_EQ(runner.active(), *second);
  EXPECT_EQ(old_rec->snapshot().size(), 2u);
  EXPECT_EQ(rec->snapshot().size(), 1u);
  release.set();
  rec->wait_final();
}

TEST(JobRunnerConcurrency, WaitIdleReturnsWhenTheJobEnds) {
  JobRunner runner;
  auto rec = std::make_shared<Recorder>();
  Signal release;
  ASSERT_TRUE(runner.start(
      tile_job(1), sink_for(rec),
      [&](JobContext&) -> JobResult<> {
        release.wait();
        return {};
      },
      [] {}));
  // Both the zero and the 5 ms time-outs must report false while the body is blocked.
  EXPECT_FALSE(runner.wait_idle(0s));
  EXPECT_FALSE(runner.wait_idle(5ms));
  std::atomic<int> returned{0};
  std::atomic<bool> woke{false}, woke_forever{false};
  std::thread waiter([&] {
    woke = runner.wait_idle(kPatience);
    ++returned;
  });
  // A time-out past the clock's range is "wait for ever", not "return at once".
  std::thread forever([&] {
    woke_forever = runner.wait_idle(std::chrono::steady_clock::duration::max());
    ++returned;
  });
  // Gives both waiters time to return early if they were going to, so that an early return is
  // caught by the next check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned, 0) << "a waiter returned while the job was still running";
  release.set();
  waiter.join();
  forever.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(woke_forever);
  EXPECT_FALSE(runner.active());
  rec->wait_final();
}

TEST(JobRunnerConcurrency, JobOutlivesTheCallersHandlesOnRunnerAndSink) {
  auto outcome = std::make_shared<std::promise<JobState>>();
  auto final_state = outcome->get_future();
  Signal release;
  std::weak_ptr<const std::function<void(JobEvent)>> weak_sink;
  {
    JobRunner runner;
    JobEventSink sink = make_job_event_sink([outcome](JobEvent e) {
      if (is_final(e)) outcome->set_value(e.snapshot().state);
    });
    weak_sink = sink;
    ASSERT_TRUE(runner.start(
        tile_job(1), std::move(sink),
        [&](JobContext& ctx) -> JobResult<> {
          release.wait();
          return ctx.boundary(1);
        },
        [] {}));
  }
  // From here the sink lambda holds the only reference to the promise, so the future can be
  // fulfilled only through the worker's copy of the sink.
  outcome.reset();
  // The caller keeps no handle on the runner or the sink: the job's worker owns both.
  EXPECT_FALSE(weak_sink.expired());
  release.set();
  ASSERT_EQ(final_state.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(final_state.get(), JobState::Completed);
}

}  // namespace
}  // namespace corvel

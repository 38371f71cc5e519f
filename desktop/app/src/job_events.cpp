/*
 * Turns job events into log records and interface events. `job_events` builds one `Sink` shared by
 * the callback it registers, holding the app handle, the time the sink was made and the job ids
 * already seen; each event variant is routed to `progress`, `finished` or `failed`. `progress`
 * logs "job started" once per job id and forwards every snapshot. `finished` and `failed` log a
 * duration counted from the sink's creation, release any held update when the shell state exists,
 * and emit the final events.
 */
#include "corvel/app/job_events.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "corvel/app/commands.h"
#include "corvel/app/mapping.h"
#include "corvel/app/records.h"
#include "corvel/app/shell_state.h"
#include "corvel/logging.h"

namespace corvel::app {
namespace {

namespace ev = contract::events;

// Download is handled by the return after the switch, so every job type yields a name.
std::string_view job_type_debug(JobType type) {
  switch (type) {
    case JobType::Preview:
      return "Preview";
    case JobType::Export:
      return "Export";
    case JobType::Download:
      break;
  }
  return "Download";
}

// Gives "Some(<name>)" for a feature and "None" without one.
std::string feature_debug(const std::optional<Feature>& feature) {
  return feature ? "Some(" + std::string(debug_name(*feature)) + ")" : "None";
}

struct Sink {
  std::shared_ptr<AppHandle> app;
  // Durations in `finished` and `failed` count from this moment, not from the start of each job.
  std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
  std::mutex mutex;  // guards `started` only
  // Ids are never removed, so the set grows by one for each distinct job id seen.
  std::set<std::string> started;

  double seconds_so_far() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
  }

  void progress(const JobProgress& job) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      // `insert` reports true only for an id not yet present, so "job started" is logged once per
      // job even when progress arrives on several threads; the lock is released before logging and
      // emitting.
      first = started.insert(job.job_id).second;
    }
    if (first) {
      logging::log(logging::Level::Info, logging::kStudio, "job started",
                   {logging::raw("job_id", job.job_id), logging::raw("job_type", job_type_debug(job.type)),
                    logging::raw("feature", feature_debug(job.feature))});
    }
    app->emit(ev::kJobProgress, job.to_json());
  }

  // A pending required update takes effect now that the job is over.
  void release_update(ShellState& state) {
    // Called from both `finished` and `failed`, so either terminal outcome lets a held update
    // through.
    if (auto update = state.update_gate.on_job_terminal()) app->emit(ev::kUpdateRequired, update->to_json());
  }

  void finished(const JobProgress& job) {
    logging::log(logging::Level::Info, logging::kStudio, "job finished",
                 {logging::raw("job_type", job_type_debug(job.type)),
                  logging::raw("feature", feature_debug(job.feature)),
                  logging::raw("state", job.state == JobState::Completed ? "Completed" : "Cancelled"),
                  logging::num("duration_seconds", seconds_so_far())});
    // Without shell state, the interface still hears the job finished, with an empty workspace; no
    // update is released and no history or workspace event follows.
    std::shared_ptr<ShellState> state = app->state();
    if (!state) {
      app->emit(ev::kJobFinished, job_finished_from_workspace(job, contract::Workspace{}).to_json());
      return;
    }
    release_update(*state);
    contract::Workspace ws = studio_workspace(*state->core, job.module);
    contract::JobFinished done = job_finished_from_workspace(job, ws);
    // Requires a module as well, since it is used to look up the latest history entry and to name
    // the studio in the history event.
    const bool exported = job.type == JobType::Export && job.state == JobState::Completed && job.module;
    if (exported) done.export_entry = state->core->history.latest(*job.module);
    if (job.type == JobType::Download) {
      // Every model now on disk, not only this job's.
      if (auto models = commands::model_list(*state)) {
        for (const auto& m : *models) {
          if (m.status == contract::ModelStatus::Downloaded) done.downloaded_models.push_back(m.id);
        }
      }
    }
    // Events go out in this order: history changed, then job finished, then workspace changed.
    if (exported) app->emit(ev::kHistoryChanged, contract::HistoryChanged{*job.module}.to_json());
    app->emit(ev::kJobFinished, done.to_json());
    app->emit(ev::kWorkspaceChanged, ws.to_json());
  }

  void failed(const JobProgress& job, const AppError& error) {
    logging::log(logging::Level::Error, logging::kStudio, "job failed",
                 {logging::raw("job_type", job_type_debug(job.type)),
                  logging::raw("feature", feature_debug(job.feature)),
                  logging::raw("error_code", error_code_debug(error.code)),
                  logging::num("duration_seconds", seconds_so_far())});
    // The failure event is emitted whether or not the shell state still exists.
    if (std::shared_ptr<ShellState> state = app->state()) release_update(*state);
    app->emit(ev::kJobFailed, contract::JobFailed{job, error}.to_json());
  }
};

}  // namespace

JobEventSink job_events(std::shared_ptr<AppHandle> app) {
  auto sink = std::make_shared<Sink>();
  sink->app = std::move(app);
  return make_job_event_sink([sink](JobEvent event) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          // Any alternative other than Progress and Finished is treated as a failure and must
          // carry `error`.
          if constexpr (std::is_same_v<T, JobEvent::Progress>) {
            sink->progress(e.snapshot);
          } else if constexpr (std::is_same_v<T, JobEvent::Finished>) {
            sink->finished(e.snapshot);
          } else {
            sink->failed(e.snapshot, e.error);
          }
        },
        event.value);
  });
}

}  // namespace corvel::app

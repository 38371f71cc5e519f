// An engine for the whole-road tests: its own folders, the stand-in models in its models folder
// under a model list that gives their own sizes and digests, and a job event log to wait on.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel/app_core.h"
#include "corvel/jobs.h"
#include "support/temp_dir.h"

namespace corvel::test {

// The model list with every model's entry pointing at a stand-in copied into `models_dir`.
// `installed` false leaves the models folder empty (every model missing).
std::string standin_manifest(const std::filesystem::path& models_dir, bool installed = true);

struct TestEngine {
  TempDir root;
  std::shared_ptr<AppCore> core;
  JobRunner runner;

  std::filesystem::path exports() const { return root / "exports"; }
};

// A fresh engine in its own folders. Fails the test when it cannot be built.
std::unique_ptr<TestEngine> make_engine(bool models_installed = true,
                                        update::UpdateGate gate = update::UpdateGate());

// Collects one job's events; `also` runs for every event on the thread that sends it.
class EventLog {
 public:
  explicit EventLog(std::function<void(const JobEvent&)> also = {});
  JobEventSink sink();
  // Waits for the job's final event (finished or failed); fails the test after 60 s.
  JobEvent wait_final();
  std::vector<JobProgress> progress() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<JobProgress> progress;
    std::optional<JobEvent> final;
    std::function<void(const JobEvent&)> also;
  };
  std::shared_ptr<Shared> shared_;
};

// The final event's state, and its error for a failed job.
JobState final_state(const JobEvent& event);
std::optional<AppError> final_error(const JobEvent& event);

}  // namespace corvel::test

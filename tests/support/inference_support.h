// Shared pieces of the model tests: stand-in model paths, a scratch folder and a run counter to watch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/errors.h"
#include "corvel/inference.h"
#include "support/stop_limit.h"
#include "support/temp_dir.h"

namespace corvel::test {

inline std::filesystem::path stand_in_model(const std::string& file) {
  return std::filesystem::path(CORVEL_FIXTURE_DIR) / "models" / file;
}


// How many threads of this process carry `name` right now.
inline size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Counts model runs and lets a test act the moment a run is about to start.
class WatchedCounter final : public inference::InferenceCounter {
 public:
  void increment() override {
    runs_.fetch_add(1);
    if (on_increment) on_increment();
  }
  uint64_t count() const override { return runs_.load(); }
  void reset() override { runs_.store(0); }

  std::function<void()> on_increment;  // set before the engine runs

 private:
  std::atomic<uint64_t> runs_{0};
};

}  // namespace corvel::test

// Shared pieces of the model tests: stand-in model paths, a scratch folder and a run counter to watch.
#pragma once

#include <atomic>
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

namespace corvel::testing {

inline std::filesystem::path stand_in_model(const std::string& file) {
  return std::filesystem::path(CORVEL_FIXTURE_DIR) / "models" / file;
}

inline std::vector<std::byte> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) bytes[i] = static_cast<std::byte>(chars[i]);
  return bytes;
}

// A folder of its own under the system temp folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() : path_(std::filesystem::temp_directory_path() / ("corvel-test-" + new_uuid())) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

}  // namespace corvel::testing

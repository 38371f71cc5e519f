// The vocabulary of jobs and studios and the progress snapshot every job publishes: the records every
// layer speaks, apart from the runner (corvel/jobs.h) that runs the jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/errors.h"

namespace corvel {

enum class Module { Image, Video, Audio };
enum class Feature { Upscale, Denoise, Sharpen, Deblur, Trim, Dereverb, Vocals };
enum class JobType { Preview, Export, Download };
enum class JobPhase { LoadingModel, Processing, Encoding };
enum class JobState { Running, Completed, Failed, Cancelled };
enum class ProgressUnit { Tiles, Frames, Bytes, Seconds, Samples };

std::string_view to_string(Module v);
std::string_view to_string(Feature v);
std::string_view to_string(JobType v);
std::string_view to_string(JobPhase v);
std::string_view to_string(JobState v);
std::string_view to_string(ProgressUnit v);

// Variant names for log lines ("Image", "Upscale").
std::string_view debug_name(Module v);
std::string_view debug_name(Feature v);

// Readers accept exactly the JSON strings, case significant; the error text names the value and the
// accepted ones.
std::expected<Module, std::string> parse_module(const nlohmann::ordered_json& value);
std::expected<Feature, std::string> parse_feature(const nlohmann::ordered_json& value);

struct JobProgress {
  std::string job_id;
  std::optional<JobPhase> phase;
  JobType type = JobType::Preview;
  std::optional<Module> module;
  std::optional<Feature> feature;
  JobState state = JobState::Running;
  double percent = 0.0;
  uint64_t done_units = 0;
  uint64_t total_units = 0;
  ProgressUnit unit = ProgressUnit::Tiles;
  std::optional<double> eta_seconds;
  std::optional<uint64_t> bytes_received;
  std::optional<uint64_t> bytes_total;

  nlohmann::ordered_json to_json() const;
  std::string to_json_string() const;
  bool operator==(const JobProgress&) const = default;
};

// The failure result of a job body or of a job step: cancelled (not an error), or failed with an error.
struct JobFailure {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::optional<AppError> error;  // set when failed

  static JobFailure cancelled() { return JobFailure{Kind::Cancelled, std::nullopt}; }
  static JobFailure failed(AppError e) { return JobFailure{Kind::Failed, std::move(e)}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool operator==(const JobFailure&) const = default;
};

// Result of a job step: a value, or cancelled / failed.
template <typename T = void>
using JobResult = std::expected<T, JobFailure>;

inline std::unexpected<JobFailure> job_cancelled() { return std::unexpected(JobFailure::cancelled()); }
inline std::unexpected<JobFailure> job_failed(AppError e) {
  return std::unexpected(JobFailure::failed(std::move(e)));
}

// A job's cancel flag, shared by the runner, the job's context and whatever long operation the body
// hands it to (model runs, child processes). It is set once and never reset: every job gets a new one.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What long work (a tiled model run, a video's frames, an audio pipeline) is handed so that it can be
// stopped and can tell how far it is: the job's cancel flag, the progress report (units done so far; a
// failure, such as a cancel seen there, ends the work with that failure) and the loading notice (called
// right before a model has to be loaded). Every member may be empty.
struct RunControl {
  const std::atomic<bool>* cancel = nullptr;
  std::function<JobResult<>(uint64_t units_done)> progress{};
  std::function<void()> on_loading{};

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_acquire); }
  JobResult<> report(uint64_t units_done) const { return progress ? progress(units_done) : JobResult<>{}; }
  void loading() const {
    if (on_loading) on_loading();
  }
};

}  // namespace corvel

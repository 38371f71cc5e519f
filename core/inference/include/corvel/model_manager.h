// The model folder and what the user can do with it: the model list with each model's download state,
// downloads of missing models as one background job (resume, free-space test, retries, SHA-256
// verification), and the start-up clean-up of files that no model accounts for.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvel/config.h"
#include "corvel/errors.h"
#include "corvel/http.h"
#include "corvel/jobs.h"
#include "corvel/models.h"

namespace corvel::models {

enum class ModelStatus { NotDownloaded, Downloading, Downloaded };

// "notDownloaded", "downloading", "downloaded"
std::string_view to_string(ModelStatus status);

// One row of the model list.
struct ModelInfo {
  std::string id;
  std::string name;
  std::vector<std::string> features;
  uint64_t size_bytes = 0;
  ModelStatus status = ModelStatus::NotDownloaded;
  uint64_t bytes_downloaded = 0;  // the full size once downloaded, else what the partial file holds

  // {"id","name","features","sizeBytes","status","bytesDownloaded"}, in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ModelInfo&) const = default;
};

// A model file could not be written, synced, read, moved or deleted: a full disk (or quota) is
// E_DISK_FULL, anything else E_WRITE_DENIED, neither with a detail.
AppError write_error(const std::error_code& error);

// The name of a model's partial download beside its final file.
std::string partial_name(std::string_view file);

// Bytes still to fetch for a model of `size` whose partial file holds `partial` bytes (none: no
// partial file). A partial file longer than the model is thrown away, so it counts as nothing.
uint64_t bytes_still_needed(uint64_t size, std::optional<uint64_t> partial);
// Whether `available` bytes hold `needed` plus a margin of a tenth of it, rounded up.
bool has_room_for(uint64_t needed, uint64_t available);

// The "Content-Range" a 206 answer must carry when resuming a model of `size` bytes at byte `from`:
// "bytes <from>-<size-1>/<size>".
std::string expected_content_range(uint64_t from, uint64_t size);

// SHA-256 of a file as 64 lower-case hexadecimal digits, read 64 KiB at a time. `cancel` (may be null)
// is looked at before every read; read failures go through `write_error`.
JobResult<std::string> file_sha256(const std::filesystem::path& file, const std::atomic<bool>* cancel);

// Reads the space available to the user on the volume of a folder.
using FreeSpaceProbe = std::function<std::expected<uint64_t, std::error_code>(const std::filesystem::path&)>;

// Waits before the second, third and fourth attempt at one model.
using RetryDelays = std::array<std::chrono::milliseconds, 3>;
inline constexpr RetryDelays kRetryDelays = {std::chrono::seconds(2), std::chrono::seconds(5),
                                             std::chrono::seconds(10)};

class ModelManager {
 public:
  // What start() did.
  struct StartOutcome {
    enum class Kind {
      NothingToDownload,  // every requested model is downloaded or unknown: no job, nothing called
      Refused,            // another job is running: nothing called
      Started,            // `first` is the new download job's first snapshot
    };
    Kind kind = Kind::NothingToDownload;
    std::optional<JobProgress> first;
  };

  // `free_space` defaults to the platform's reading of the volume.
  ModelManager(Manifest manifest, std::filesystem::path model_folder, Config config, http::HttpClient client,
               RetryDelays retry_delays, FreeSpaceProbe free_space = {});

  // One row per manifest entry, in manifest order.
  std::vector<ModelInfo> list() const;

  // Starts one job that downloads the requested models that are listed and not yet downloaded, in
  // manifest order. `on_change` is called (from the job's worker) when the job starts, after every
  // finished model and when the job ends. An error only when the job's worker could not be started.
  static Result<StartOutcome> start(const std::shared_ptr<ModelManager>& manager,
                                    std::vector<std::string> ids, JobRunner runner, JobEventSink sink,
                                    std::function<void()> on_change);

  // Deletes every entry of the model folder that is not a folder, "manifest.json", a listed model
  // file or its partial file. Creates the folder first.
  Result<> cleanup_unlisted() const;

  const std::filesystem::path& model_folder() const { return model_folder_; }
  const Manifest& manifest() const { return manifest_; }

 private:
  using ChangeCallback = std::shared_ptr<const std::function<void()>>;
  class ClosingStep;

  // The download job's body: every selected model in turn, each with up to four attempts.
  JobResult<> download(JobContext& ctx, const std::vector<ManifestEntry>& entries,
                       const ChangeCallback& on_change);
  // One attempt at one model; `done` is the byte count of the models finished before it in this job.
  JobResult<> transfer(JobContext& ctx, const ManifestEntry& entry, uint64_t done);
  // One GET, sent from a helper thread so that the job can be cancelled while the server is silent.
  JobResult<http::Response> request(const std::string& url, const http::Headers& headers,
                                    const JobContext& ctx, std::stop_token stop);
  void set_downloading(std::vector<std::string> ids);

  Manifest manifest_;
  std::filesystem::path model_folder_;
  Config config_;
  http::HttpClient client_;
  RetryDelays retry_delays_;
  FreeSpaceProbe free_space_;

  mutable std::mutex mutex_;  // guards downloading_ only
  std::vector<std::string> downloading_;
};

}  // namespace corvel::models

// The model list, the start of a download job and the start-up clean-up of the model folder.
#include <algorithm>
#include <cerrno>
#include <limits>

#include "corvel/model_manager.h"
#include "corvel/platform/free_space.h"

namespace corvel::models {

std::string_view to_string(ModelStatus status) {
  switch (status) {
    case ModelStatus::NotDownloaded:
      return "notDownloaded";
    case ModelStatus::Downloading:
      return "downloading";
    case ModelStatus::Downloaded:
      return "downloaded";
  }
  return "notDownloaded";
}

nlohmann::ordered_json ModelInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["features"] = features;
  j["sizeBytes"] = size_bytes;
  j["status"] = to_string(status);
  j["bytesDownloaded"] = bytes_downloaded;
  return j;
}

AppError write_error(const std::error_code& error) {
  const bool os_error =
      error.category() == std::system_category() || error.category() == std::generic_category();
#ifdef _WIN32
  constexpr int kWindowsDiskFull = 112;  // ERROR_DISK_FULL
  const bool full = os_error && (error.value() == ENOSPC || error.value() == kWindowsDiskFull);
#else
  const bool full = os_error && (error.value() == ENOSPC || error.value() == EDQUOT);
#endif
  return AppError::make(full ? ErrorCode::DiskFull : ErrorCode::WriteDenied);
}

std::string partial_name(std::string_view file) { return std::string(file) + ".part"; }

uint64_t bytes_still_needed(uint64_t size, std::optional<uint64_t> partial) {
  if (!partial) return size;
  return *partial > size ? 0 : size - *partial;
}

bool has_room_for(uint64_t needed, uint64_t available) {
  const uint64_t margin = needed / 10 + (needed % 10 != 0 ? 1 : 0);
  const uint64_t wanted = needed > std::numeric_limits<uint64_t>::max() - margin
                              ? std::numeric_limits<uint64_t>::max()
                              : needed + margin;
  return available >= wanted;
}

std::string expected_content_range(uint64_t from, uint64_t size) {
  return "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

ModelManager::ModelManager(Manifest manifest, std::filesystem::path model_folder, Config config,
                           http::HttpClient client, RetryDelays retry_delays, FreeSpaceProbe free_space)
    : manifest_(std::move(manifest)),
      model_folder_(std::move(model_folder)),
      config_(std::move(config)),
      client_(std::move(client)),
      retry_delays_(retry_delays),
      free_space_(free_space ? std::move(free_space) : FreeSpaceProbe(&platform::free_space)) {}

std::vector<ModelInfo> ModelManager::list() const {
  // Held over the file reads too, so a row never mixes the state of two moments of a download.
  std::lock_guard lock(mutex_);
  std::vector<ModelInfo> rows;
  rows.reserve(manifest_.models.size());
  for (const ManifestEntry& entry : manifest_.models) {
    ModelInfo row{entry.id, entry.name, entry.features, entry.size, ModelStatus::NotDownloaded, 0};
    if (manifest_.is_downloaded(model_folder_, entry.id)) {
      row.status = ModelStatus::Downloaded;
      row.bytes_downloaded = entry.size;
    } else {
      if (std::find(downloading_.begin(), downloading_.end(), entry.id) != downloading_.end()) {
        row.status = ModelStatus::Downloading;
      }
      std::error_code ec;
      const uintmax_t partial = std::filesystem::file_size(model_folder_ / partial_name(entry.file), ec);
      row.bytes_downloaded = ec ? 0 : std::min<uint64_t>(partial, entry.size);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void ModelManager::set_downloading(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  downloading_ = std::move(ids);
}

// The download job's closing step, run when the job's body is released: on the worker, whatever the
// outcome, also when the job was cancelled before its body ran, and before the job's final event. A
// job that the runner refused never ran, and closes nothing.
class ModelManager::ClosingStep {
 public:
  ClosingStep(std::shared_ptr<ModelManager> manager, ChangeCallback on_change,
              std::shared_ptr<const std::atomic<bool>> accepted)
      : manager_(std::move(manager)), on_change_(std::move(on_change)), accepted_(std::move(accepted)) {}
  ClosingStep(ClosingStep&& other) noexcept = default;
  ClosingStep& operator=(ClosingStep&&) = delete;
  ~ClosingStep() {
    if (!manager_ || !accepted_->load(std::memory_order_acquire)) return;
    manager_->set_downloading({});
    try {
      (*on_change_)();
    } catch (...) {
      // The model list shown may lag until the next change; the job itself is over either way.
    }
  }

 private:
  std::shared_ptr<ModelManager> manager_;
  ChangeCallback on_change_;
  std::shared_ptr<const std::atomic<bool>> accepted_;
};

Result<ModelManager::StartOutcome> ModelManager::start(const std::shared_ptr<ModelManager>& manager,
                                                       std::vector<std::string> ids, JobRunner runner,
                                                       JobEventSink sink, std::function<void()> on_change) {
  std::vector<ManifestEntry> selected;
  uint64_t total = 0;
  for (const ManifestEntry& entry : manager->manifest_.models) {
    if (std::find(ids.begin(), ids.end(), entry.id) == ids.end()) continue;
    if (manager->manifest_.is_downloaded(manager->model_folder_, entry.id)) continue;
    selected.push_back(entry);
    total += entry.size;
  }
  if (selected.empty()) return StartOutcome{StartOutcome::Kind::NothingToDownload, std::nullopt};

  if (!on_change) on_change = [] {};
  auto callback = std::make_shared<const std::function<void()>>(std::move(on_change));
  // The runner sends the job's first event only once it has accepted the job, and before its worker
  // can run or release the body: that event arms the closing step.
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  JobEventSink arming_sink = make_job_event_sink([accepted, sink = std::move(sink)](JobEvent event) {
    accepted->store(true, std::memory_order_release);
    jobs::emit(sink, std::move(event));
  });

  JobBody body = [manager, selected = std::move(selected), callback,
                  closing = ClosingStep(manager, callback, accepted)](JobContext& ctx) -> JobResult<> {
    return manager->download(ctx, selected, callback);
  };
  const JobSpec download_job{total, std::nullopt, ProgressUnit::Bytes, std::nullopt, JobType::Download};
  auto first = runner.start(download_job, std::move(arming_sink), std::move(body), [] {});
  if (!first) {
    if (first.error().is_busy()) return StartOutcome{StartOutcome::Kind::Refused, std::nullopt};
    return fail(first.error().error.value_or(AppError::internal("could not start job worker")));
  }
  return StartOutcome{StartOutcome::Kind::Started, std::move(*first)};
}

Result<> ModelManager::cleanup_unlisted() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(model_folder_, ec);
  if (ec) return fail(write_error(ec));

  auto listed = [&](const std::string& name) {
    if (name == "manifest.json") return true;
    return std::any_of(manifest_.models.begin(), manifest_.models.end(), [&](const ManifestEntry& e) {
      return name == e.file || name == partial_name(e.file);
    });
  };

  fs::directory_iterator it(model_folder_, ec);
  if (ec) return fail(write_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(write_error(ec));
    const fs::path& path = it->path();
    if (listed(path.filename().string())) continue;
    // A symbolic link is judged, and removed, as itself: whatever it points to is not ours.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return fail(write_error(ec));
    if (fs::is_directory(status)) continue;
    fs::remove(path, ec);
    if (ec) return fail(write_error(ec));
  }
  if (ec) return fail(write_error(ec));
  return {};
}

}  // namespace corvel::models

#include "support/engine_support.h"

#include <gtest/gtest.h>

#include "corvel/model_manager.h"
#include "corvel/models.h"
#include "support/denoiser_models.h"
#include "support/inference_support.h"

namespace corvel::test {

namespace fs = std::filesystem;

std::string standin_manifest(const fs::path& models_dir, bool installed) {
  // The speech denoiser's stand-in is an archive of generated models, packed beside the models folder.
  const fs::path packed = models_dir.parent_path() / "standins" / "denoise-audio.tar";
  fs::create_directories(packed.parent_path());
  write_file(packed, denoiser_archive());
  // Bundled entries whose id is not listed keep their bundled values, and ids the bundled manifest
  // lacks are simply skipped.
  const std::vector<std::pair<std::string, fs::path>> standins = {
      {"upscale-photo-2x", stand_in_model("upscale-photo-2x-standin.onnx")},
      {"upscale-photo-4x", stand_in_model("upscale-photo-4x-standin.onnx")},
      {"denoise", stand_in_model("denoise-standin.onnx")},
      {"deblur", stand_in_model("deblur-standin.onnx")},
      {"upscale-video", stand_in_model("upscale-video-standin.onnx")},
      {"denoise-audio", packed},
      {"dereverb-audio", stand_in_model("sidon-ramp.tar")},
      {"vocals-audio", stand_in_model("demucs-pass.onnx")},
  };
  fs::create_directories(models_dir);
  models::Manifest manifest = models::Manifest::bundled();
  for (auto& entry : manifest.models) {
    for (const auto& [id, standin] : standins) {
      if (entry.id != id) continue;
      // If hashing fails, the test is marked failed and the entry gets an empty digest, so its URL
      // also holds an empty segment.
      auto digest = models::file_sha256(standin, nullptr);
      EXPECT_TRUE(digest) << standin;
      entry.sha256 = digest ? *digest : "";
      entry.size = fs::file_size(standin);
      // For example, base "B", digest "d" and file "m.onnx" give "B/d/m.onnx".
      entry.url = std::string(models::default_models_base()) + "/" + entry.sha256 + "/" + entry.file;
      if (installed) fs::copy_file(standin, models_dir / entry.file, fs::copy_options::overwrite_existing);
    }
  }
  return manifest.to_text();
}

std::unique_ptr<TestEngine> make_engine(bool models_installed, update::UpdateGate gate) {
  auto engine = std::make_unique<TestEngine>();
  AppPaths paths(engine->root / "data", engine->root / "cache", engine->root / "logs");
  EXPECT_TRUE(paths.initialize());
  const fs::path models = engine->root / "data" / "models";
  auto core = AppCore::create_with_manifest(paths, models, Config{}, std::move(gate),
                                            standin_manifest(models, models_installed));
  EXPECT_TRUE(core) << core.error();
  // On failure `core` stays null; make_app checks for that before it builds the state.
  if (core) engine->core = std::move(*core);
  return engine;
}

EventLog::EventLog(std::function<void(const JobEvent&)> also) : shared_(std::make_shared<Shared>()) {
  shared_->also = std::move(also);
}

JobEventSink EventLog::sink() {
  // The lambda keeps its own shared_ptr to Shared, so the record stays alive as long as the sink
  // does, even after the EventLog is gone.
  return make_job_event_sink([shared = shared_](JobEvent event) {
    // The `also` callback runs before the lock is taken, so it may call progress() without
    // deadlocking on the non-recursive mutex.
    if (shared->also) shared->also(event);
    std::lock_guard lock(shared->mutex);
    if (std::holds_alternative<JobEvent::Progress>(event.value)) {
      shared->progress.push_back(event.snapshot());
    } else {
      // Each non-progress event replaces `final`, so only the last one is kept.
      shared->final = std::move(event);
    }
    shared->changed.notify_all();
  });
}

JobEvent EventLog::wait_final() {
  std::unique_lock lock(shared_->mutex);
  // The predicate covers events that arrived before the wait began, as well as spurious wake-ups.
  const bool ended =
      shared_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return shared_->final.has_value(); });
  EXPECT_TRUE(ended) << "the job did not end";
  // After a time-out a made-up Failed event is returned, so final_state and final_error still work
  // on it.
  if (!ended) return JobEvent{JobEvent::Failed{{}, AppError::internal("test time-out")}};
  return *shared_->final;
}

std::vector<JobProgress> EventLog::progress() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->progress;
}

JobState final_state(const JobEvent& event) { return event.snapshot().state; }

std::optional<AppError> final_error(const JobEvent& event) {
  // Finished jobs, and any other kind of event, give nullopt.
  if (const auto* failed = std::get_if<JobEvent::Failed>(&event.value)) return failed->error;
  return std::nullopt;
}

}  // namespace corvel::test

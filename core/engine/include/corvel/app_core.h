// The engine facade: the one object through which the command layer and the shell reach the engine.
// It owns the application folders, the model list, the export history, the inference engine with its
// run counter, the studio workspaces and the imports waiting for a confirmation, and starts previews
// and exports as background jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/audio_tools.h"
#include "corvel/audio_workspace.h"
#include "corvel/config.h"
#include "corvel/errors.h"
#include "corvel/history.h"
#include "corvel/image.h"
#include "corvel/inference.h"
#include "corvel/jobs.h"
#include "corvel/model_manager.h"
#include "corvel/models.h"
#include "corvel/paths.h"
#include "corvel/settings.h"
#include "corvel/types.h"
#include "corvel/update.h"
#include "corvel/video.h"
#include "corvel/video_workspace.h"
#include "corvel/workspace.h"

namespace corvel {

enum class Hardware { Supported, Unsupported };

// The partial export file of a running image export, so that the clean-up of a failed or cancelled
// export can delete it.
using OutputSlot = std::shared_ptr<workspace::Locked<std::optional<std::filesystem::path>>>;

// What an image export is asked to write.
struct ImageExportRequest {
  image::ImageFileFormat format = image::ImageFileFormat::Png;
  uint8_t quality = 90;
  std::string name;  // without extension
  std::filesystem::path folder;
  bool white_background = false;
};

class AppCore {
 public:
  // Builds the engine with the built-in model list. Fails with the inference engine's error.
  static Result<std::shared_ptr<AppCore>> create(AppPaths paths, std::filesystem::path models_dir,
                                                 const Config& config, update::UpdateGate update_gate);
  // The same with another model list text (tests give the stand-in models' sizes and digests); a text
  // that does not read is the internal error "invalid manifest".
  static Result<std::shared_ptr<AppCore>> create_with_manifest(AppPaths paths,
                                                               std::filesystem::path models_dir,
                                                               const Config& config,
                                                               update::UpdateGate update_gate,
                                                               std::string_view manifest_text);

  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // E_GPU_UNSUPPORTED on hardware the models cannot run on; none otherwise.
  std::optional<AppError> hardware_error() const;

  // ---- Image workspace ----

  // Decodes an image file and writes its display copy; the workspace is not touched.
  Result<workspace::OpenImage> import_image(const std::filesystem::path& path) const;
  void replace_workspace_file(workspace::OpenImage image, const FeatureOptions& options);
  void clear_file();
  void set_feature(const FeatureOptions& options);
  void mark_exported();
  // The caller holds the image workspace lock and passes the open image's size.
  std::vector<workspace::FeatureRow> features_for(uint32_t width, uint32_t height) const;
  bool can_reuse_export(const FeatureOptions& options);
  Result<workspace::ExportDefaults> export_defaults(
      const Settings& settings, const std::optional<std::filesystem::path>& folder_override);

  // ---- Image jobs ----

  // The first progress snapshot of the started job; none when another job is active.
  static Result<std::optional<JobProgress>> start_preview(const std::shared_ptr<AppCore>& core,
                                                          JobRunner& runner, JobEventSink sink);
  static Result<std::optional<JobProgress>> start_export(const std::shared_ptr<AppCore>& core,
                                                         JobRunner& runner, JobEventSink sink,
                                                         ImageExportRequest request);

  // The processing step of both image jobs: the tiled model run, the display copy, and the result
  // stored in the workspace while the same image is still open. The result is also answered, so that
  // an export encodes exactly what its own run produced.
  struct ProcessingInput {
    std::string_view model_id;
    std::filesystem::path model_path;
    uint32_t model_scale = 1;
    FeatureOptions options;
    std::shared_ptr<const image::ImportedFile> source;
    std::string image_id;
    bool preview = false;
  };
  JobResult<workspace::ProcessedImage> run_processing(JobContext& ctx, const ProcessingInput& input);
  // The export job's step: free space, the processed result, the file, the history entry.
  JobResult<> run_export_job(JobContext& ctx, const workspace::OpenImage& image,
                             const FeatureOptions& options, bool reuse, const ImageExportRequest& request,
                             const OutputSlot& slot);

  // ---- Video workspace ----

  // Probes a video file and extracts its first frame; the workspace is not touched.
  Result<workspace::OpenVideo> import_video(const std::filesystem::path& path) const;
  void replace_video(workspace::OpenVideo video, const FeatureOptions& options);
  void clear_video();
  // Only Upscale 2x and Denoise; anything else is refused and the options stay.
  Result<> set_video_feature(const FeatureOptions& options);
  struct SelectedFrame {
    workspace::OpenVideo video;
    double seconds = 0.0;
  };
  // Shows another frame of the open video (named by its id) as the source picture, and the earlier
  // export's frame at the same index beside it when there is a comparison.
  Result<SelectedFrame> select_video_frame(std::string_view video_id, uint64_t index);
  // The checks every video preview and export runs before it starts.
  Result<> validate_video_job();
  // One RGB frame of the open video's size through the model of the options (handed over); the
  // enhanced frame, width x scale by height x scale.
  JobResult<std::vector<uint8_t>> process_video_frame(std::vector<uint8_t> frame, uint32_t width,
                                                      uint32_t height, const FeatureOptions& options,
                                                      const std::atomic<bool>* cancel);

  // ---- Video jobs ----

  // The preview of the given frame (the selected one when none), and the export of the whole video.
  static Result<std::optional<JobProgress>> start_video_preview(const std::shared_ptr<AppCore>& core,
                                                                JobRunner& runner, JobEventSink sink,
                                                                std::optional<uint64_t> frame);
  static Result<std::optional<JobProgress>> start_video_export(const std::shared_ptr<AppCore>& core,
                                                               JobRunner& runner, JobEventSink sink,
                                                               std::string name,
                                                               std::filesystem::path folder);
  JobResult<> run_video_preview(JobContext& ctx, const workspace::OpenVideo& open,
                                const FeatureOptions& options, uint64_t index);
  JobResult<> run_video_export(JobContext& ctx, const workspace::OpenVideo& open,
                               const FeatureOptions& options, const std::string& name,
                               const std::filesystem::path& folder);

  // ---- Audio workspace ----

  // Probes a recording and imports it to its working files; the workspace is not touched.
  Result<workspace::OpenAudio> import_audio(const std::filesystem::path& path) const;
  void replace_audio(workspace::OpenAudio recording, const FeatureOptions& options);
  void clear_audio();
  // The fifteen audio options with their model state and estimated run time for the open recording.
  std::vector<workspace::AudioFeature> audio_features();
  void set_audio_feature(const FeatureOptions& options);
  // Keeps (true) or cuts (false) one detected pause.
  Result<> set_trim_pause_kept(std::string_view pause_id, bool kept);
  // A minimum and a maximum per bucket of one waveform lane of the open recording (named by its id)
  // over [start, end) seconds.
  Result<std::vector<float>> audio_peaks(std::string_view file_id, std::string_view lane, uint32_t buckets,
                                         double start, double end);
  // The checks every audio preview and export runs before it starts.
  Result<> validate_audio_job();
  Result<workspace::AudioExportDefaults> audio_export_defaults(
      const Settings& settings, const std::optional<std::filesystem::path>& folder_override);

  // ---- Audio jobs ----

  // The preview processes the whole recording (Trim only detects its pauses); the export encodes the
  // result, reusing a preview that still matches.
  static Result<std::optional<JobProgress>> start_audio_preview(const std::shared_ptr<AppCore>& core,
                                                                JobRunner& runner, JobEventSink sink);
  static Result<std::optional<JobProgress>> start_audio_export(const std::shared_ptr<AppCore>& core,
                                                               JobRunner& runner, JobEventSink sink,
                                                               AudioExportFormat format,
                                                               uint32_t bitrate_kbps, std::string name,
                                                               std::filesystem::path folder);
  struct AudioExportRequest {
    AudioExportFormat format = AudioExportFormat::Wav;
    uint32_t bitrate_kbps = workspace::kDefaultAudioBitrate;
    std::string name;  // without extension
    std::filesystem::path folder;
  };
  JobResult<> run_audio_preview(JobContext& ctx, const workspace::OpenAudio& open,
                                const FeatureOptions& options);
  JobResult<> run_audio_export(JobContext& ctx, const workspace::OpenAudio& open,
                               const FeatureOptions& options,
                               const std::optional<workspace::AudioReuse>& reuse,
                               const AudioExportRequest& request);

  // ---- Retry from the history ----

  // Applies a history entry's options to its studio and, while the earlier export still exists, shows
  // it beside the open file.
  Result<> apply_retry(const history::HistoryEntry& entry);

  // ---- For tests ----

  // Model runs so far.
  uint64_t inference_runs() const { return runs_->load(); }
  // Replaces the reading of a volume's free space.
  void set_free_space_probe(models::FreeSpaceProbe probe) { free_space_ = std::move(probe); }

  // The fields, declared from the last to the first: C++ destroys members in reverse declaration order,
  // and the engine is taken down in the order paths, models folder, model list, history, inference
  // engine, workspaces (image, video and its tools, audio and its tools), pending imports, hardware
  // value, update gate. The command layer and the shell lock a workspace directly to read it.
  update::UpdateGate update_gate;
  Hardware hardware = Hardware::Supported;
  workspace::Locked<std::map<std::string, workspace::PendingImport>> pending_imports;
  audio::AudioTools audio_tools;
  workspace::Locked<workspace::AudioWorkspace> audio;
  VideoTools video_tools;
  workspace::Locked<workspace::VideoWorkspace> video;
  workspace::Locked<workspace::ImageWorkspace> image;
  std::shared_ptr<inference::InferenceEngine> inference;
  history::HistoryStore history;
  models::Manifest manifest;
  std::filesystem::path models_dir;
  AppPaths paths;

 private:
  struct Parts;
  explicit AppCore(Parts parts);
  // The video branch of a retry, with the entry's options.
  Result<> apply_video_retry(const history::HistoryEntry& entry, const FeatureOptions& options);
  // The audio branch of a retry, with the entry's options.
  Result<> apply_audio_retry(const history::HistoryEntry& entry, const FeatureOptions& options);
  // Keeps the comparison's picture on the selected frame.
  void refresh_video_export_compare_frame(uint64_t index);

  std::shared_ptr<std::atomic<uint64_t>> runs_;
  models::FreeSpaceProbe free_space_;
};

}  // namespace corvel

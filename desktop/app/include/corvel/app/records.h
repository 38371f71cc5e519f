// The answer and event records the interface receives. Each writes compact JSON with its keys in a
// fixed order; a value that may be absent is written as null, except where a record says it is left
// out. Records of the engine travel unchanged (JobProgress, Settings in its interface form,
// UpdateInfo, UpdateRequired, AppError, HistoryEntry, HistoryList, the engine's model list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvel/app/contract.h"
#include "corvel/errors.h"
#include "corvel/history.h"
#include "corvel/jobs_records.h"
#include "corvel/settings.h"

namespace corvel::contract {

// {"url","width","height"}: the same record as the history's picture.
using DisplayImage = history::DisplayImage;

// ---- The open file ----------------------------------------------------------------------------------

struct FileBase {
  std::string id;
  std::string path;
  std::string name;
  uint32_t width = 0;   // audio: the duration in milliseconds
  uint32_t height = 0;  // audio: 0
  uint64_t size_bytes = 0;
  DisplayImage display;
};

struct ImageFile {
  ImageFormat format = ImageFormat::Png;
  double megapixels = 0.0;
  bool has_alpha = false;
};

struct VideoFile {
  VideoFormat format = VideoFormat::Mp4;
  double fps = 0.0;
  uint32_t fps_numerator = 0;
  uint32_t fps_denominator = 0;
  double duration_seconds = 0.0;
  uint64_t frame_count = 0;
  VideoCodec video_codec = VideoCodec::H264;
  std::string audio;
  uint32_t audio_tracks = 0;
  uint32_t subtitle_tracks = 0;
  std::optional<std::string> track_notice;
  std::optional<std::string> processing_notice;
  std::optional<std::string> playback_url;
};

struct AudioFile {
  AudioFormat format = AudioFormat::Wav;
  uint32_t sample_rate = 0;
  uint32_t bit_depth = 0;
  uint32_t channels = 0;
  double duration_seconds = 0.0;
  uint32_t duration_ms = 0;
  std::optional<std::string> downmix_notice;
  std::string source_playback_url;
  std::optional<std::string> processed_playback_url;
  std::optional<std::string> vocals_playback_url;
  std::optional<std::string> music_playback_url;
};

// "module" first, then the common keys, then the studio's own.
struct FileInfo {
  FileBase base;
  std::variant<ImageFile, VideoFile, AudioFile> kind;

  Module module() const;
  Json to_json() const;
};

// ---- A studio's state -------------------------------------------------------------------------------

struct Preview {
  std::string id;
  std::string file_id;
  FeatureOptions options;
  std::optional<uint64_t> frame_index;  // the video frame; none in the image and audio studios
  DisplayImage original;
  DisplayImage enhanced;
  std::string created_at;
  bool exported = false;

  Json to_json() const;
};

// An earlier export shown beside the open file; "playbackUrl" and "durationSeconds" are left out of
// the JSON when absent (they are the audio studio's).
struct ExportCompare {
  std::string label;
  std::string url;
  std::string exported_at;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::string> playback_url;
  std::optional<double> duration_seconds;

  Json to_json() const;
};

struct TrimPause {
  std::string id;
  double start = 0.0;
  double end = 0.0;
  double cut_start = 0.0;
  double cut_end = 0.0;
  double saved_seconds = 0.0;
  bool kept = true;

  Json to_json() const;
};

struct Workspace {
  Module module = Module::Image;
  std::optional<FileInfo> file;
  FeatureOptions options;
  std::optional<Preview> preview;
  uint64_t frame_index = 0;
  bool preview_outdated = false;
  bool unsaved_preview = false;
  std::optional<ExportCompare> export_compare;
  std::vector<TrimPause> trim_pauses;

  Json to_json() const;
};

struct Workspaces {
  Workspace image;
  Workspace video;
  Workspace audio;

  Json to_json() const;
};

// ---- Answers ----------------------------------------------------------------------------------------

struct FeatureAvailability {
  FeatureOptions options;
  bool enabled = true;
  std::optional<std::string> disabled_reason;
  ModelId model_id = ModelId::Denoise;
  bool model_downloaded = false;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  std::optional<uint64_t> estimate_seconds;

  Json to_json() const;
};

// {"accepted":false,"message":..} or {"accepted":true,"job":<first progress>}.
struct JobStartResult {
  std::variant<std::string, JobProgress> value;

  static JobStartResult not_accepted(std::string message) { return {std::move(message)}; }
  static JobStartResult started(JobProgress job) { return {std::move(job)}; }
  bool accepted() const { return value.index() == 1; }
  Json to_json() const;
};

struct ModelInfo {
  ModelId id = ModelId::Denoise;
  std::string name;
  std::vector<std::string> features;
  uint64_t size_bytes = 0;
  ModelStatus status = ModelStatus::NotDownloaded;
  uint64_t bytes_downloaded = 0;

  Json to_json() const;
  // All six keys required, other keys ignored.
  static Read<ModelInfo> read(const Json& value);
};

// A JobStartResult, or {"accepted":true,"job":null,"models":[..]} when nothing needed downloading.
struct DownloadStartResult {
  std::variant<JobStartResult, std::vector<ModelInfo>> value;

  Json to_json() const;
};

struct ImportConfirmation {
  std::string request_id;
  Module module = Module::Image;
  ImportKind kind = ImportKind::ReplaceWithFile;
  std::optional<std::string> file_name;
  std::string message;

  Json to_json() const;
};

// Told apart by "status".
struct ImportResult {
  struct PickFile {};
  struct ConfirmationRequired {
    ImportConfirmation confirmation;
  };
  struct Imported {
    Workspace workspace;
  };
  struct Home {
    Workspace workspace;
  };
  struct Cancelled {
    Workspace workspace;
  };
  struct Blocked {
    std::string message;
  };
  std::variant<PickFile, ConfirmationRequired, Imported, Home, Cancelled, Blocked> value;

  Json to_json() const;
};

struct ExportFolder {
  std::string path;
  bool fallback = false;
  std::optional<std::string> notice;

  static ExportFolder from_resolved(const ResolvedFolder& folder);
  Json to_json() const;
};

struct ExportDefaults {
  Module module = Module::Image;
  ExportFormat format = ExportFormat::Png;
  std::optional<uint16_t> quality;
  std::string name;
  ExportFolder folder;
  bool white_background = false;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  std::optional<double> fps;
  std::optional<double> duration_seconds;
  std::optional<uint64_t> estimated_size_bytes;
  std::vector<std::string> notices;

  Json to_json() const;
};

struct VideoFrame {
  std::string file_id;
  uint64_t frame_index = 0;
  double time_seconds = 0.0;
  std::string timecode;
  DisplayImage display;
  std::optional<Preview> matching_preview;

  Json to_json() const;
};

// The waveform values are 32-bit floats, written in the shortest form that reads back to the same
// 32-bit value.
struct AudioPeaksResponse {
  std::vector<float> peaks;

  Json to_json() const;
};

struct CancelResult {
  bool requested = false;

  Json to_json() const;
};

// The question asked before a quit cancels a running job, in the page's quit dialog and in the
// window's own when the page cannot ask.
inline constexpr const char* kQuitConfirmation = "A job is running. Quit and cancel it?";

struct QuitResult {
  bool confirmation_required = false;
  std::optional<std::string> message;
  bool quitting = false;

  // The answer that asks the user first: a job runs and the quit is not confirmed.
  static QuitResult confirmation() { return {true, kQuitConfirmation, false}; }

  Json to_json() const;
};

struct AppState {
  Workspaces workspaces;
  Settings settings;  // written in its interface form
  std::vector<ModelInfo> models;
  std::optional<JobProgress> job;
  std::optional<AppError> hardware_error;
  std::string version;

  Json to_json() const;
};

// ---- Event payloads ---------------------------------------------------------------------------------

struct JobFinished {
  JobProgress job;
  std::optional<Preview> preview;
  std::optional<history::HistoryEntry> export_entry;  // "export"
  std::vector<ModelId> downloaded_models;

  Json to_json() const;
};

struct JobFailed {
  JobProgress job;
  AppError error;

  Json to_json() const;
};

struct HistoryChanged {
  Module module = Module::Image;

  Json to_json() const;
};

struct DroppedFiles {
  std::vector<std::string> paths;
  std::optional<std::string> notice;

  Json to_json() const;
};

// The names of the events the back end sends.
namespace events {
inline constexpr std::string_view kJobProgress = "job-progress";
inline constexpr std::string_view kJobFinished = "job-finished";
inline constexpr std::string_view kJobFailed = "job-failed";
inline constexpr std::string_view kWorkspaceChanged = "workspace-changed";
inline constexpr std::string_view kHistoryChanged = "history-changed";
inline constexpr std::string_view kModelsChanged = "models-changed";
inline constexpr std::string_view kSettingsChanged = "settings-changed";
inline constexpr std::string_view kUpdateAvailable = "update-available";
inline constexpr std::string_view kUpdateRequired = "update-required";
inline constexpr std::string_view kFilesDropped = "files-dropped";
inline constexpr std::string_view kQuitRequested = "quit-requested";
}  // namespace events

}  // namespace corvel::contract

// What the Audio studio holds between commands: the open recording, its last processed result, the
// detected pauses with the user's choices, an earlier export shown beside it, and the chosen feature.
// The rules are plain functions over these records; `AppCore` applies them under the audio workspace's
// lock. Every file a record points to lives in a working folder that goes with the last record holding
// it, so dropping a record is all the clean-up there is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/audio_effects.h"
#include "corvel/audio_pcm.h"
#include "corvel/audio_probe.h"
#include "corvel/audio_trim.h"
#include "corvel/errors.h"
#include "corvel/models.h"
#include "corvel/settings.h"
#include "corvel/types.h"

namespace corvel::workspace {

// An imported recording.
struct OpenAudio {
  std::string id;  // a fresh UUID, given at import; commands name the recording by it
  audio::AudioInfo info;
  audio::PcmAsset pcm;  // its working folder is shared by every copy of the record
  std::filesystem::path path;
};

// An earlier export shown beside the open recording, made by a retry from the history. The export is
// imported like a recording, so that its waveform and playback copy exist.
struct AudioExportCompare {
  std::string export_name;
  std::string created_at;
  OpenAudio file;
};

struct AudioWorkspace {
  std::optional<OpenAudio> file;
  // The last preview's result; a separation made by an export is also kept here.
  std::optional<audio::ProcessedAudio> processed;
  std::optional<AudioExportCompare> export_compare;
  // The pauses offered for trimming, each with the user's choice; filled by a Trim preview.
  std::vector<audio::TrimPause> pauses;
  FeatureOptions options;  // Upscale 2x when empty: no audio job takes it, so a recording must be opened
  bool preview_outdated = false;
  bool unsaved_preview = false;
};

// One row of the Audio studio's feature list.
struct AudioFeature {
  std::optional<std::string> reason;  // why the feature is unavailable; never set in this studio
  FeatureOptions options;
  bool available = true;
  bool downloaded = false;
  uint32_t estimated_seconds = 1;
};

// What the export dialog offers for the open recording.
struct AudioExportDefaults {
  std::string name;  // without extension
  ResolvedFolder folder;
  uint32_t bitrate_kbps = 0;
  uint32_t duration_ms = 0;
  AudioExportFormat format = AudioExportFormat::Wav;
  uint64_t estimated_bytes = 0;
};

// The bit rate the export dialog proposes, in kbit/s.
inline constexpr uint32_t kDefaultAudioBitrate = 256;

// ---- Features ------------------------------------------------------------------------------------------

// The model an audio option runs: "dereverb-audio", "vocals-audio", else "denoise-audio" (Trim runs none).
std::string_view audio_model_id(const FeatureOptions& options);
// The whole seconds a feature is expected to take on a recording of `duration` seconds.
uint32_t audio_estimate_seconds(const FeatureOptions& options, double duration);
// The studio's fifteen options in the order the settings panel lists them.
std::vector<FeatureOptions> audio_options();
// The feature list for a recording of `duration` seconds (0 when none is open).
std::vector<AudioFeature> audio_features(double duration, const models::Manifest& manifest,
                                         const std::filesystem::path& models_dir);

// ---- Workspace rules -----------------------------------------------------------------------------------

// Makes the recording the open one with these options; everything else starts afresh.
void replace_audio(AudioWorkspace& ws, OpenAudio recording, const FeatureOptions& options);
void clear_audio(AudioWorkspace& ws);
// Chooses a feature: whether the processed result still stands for it, and for Trim the pauses of a
// result made with exactly these options (otherwise none).
void set_audio_feature(AudioWorkspace& ws, const FeatureOptions& options);
// Keeps or cuts one detected pause; "unknown pause" when the list does not hold it.
Result<> set_trim_pause_kept(AudioWorkspace& ws, std::string_view pause_id, bool kept);

// The answer about a recording that is no longer the open one: the user replaced or closed it while
// the page still asked for its waveform. Not a fault of the program (no internal error), and the page
// drops it.
AppError recording_not_open();

// Where a waveform lane's data lies and the timing to read it with.
struct PeaksSource {
  std::shared_ptr<const audio::WorkingFolder> dir;  // keeps the file while it is read without the lock
  std::filesystem::path peaks;
  uint32_t sample_rate = 0;
  double duration = 0.0;
};
// The lane of the open recording named by `file_id` (`recording_not_open` for another): "export",
// "vocals", "music", "processed", and any other name the source.
Result<PeaksSource> audio_lane(const AudioWorkspace& ws, std::string_view file_id, std::string_view lane);

// The preview result an export with the workspace's options can encode instead of processing again.
struct AudioReuse {
  audio::ProcessedAudio processed;
  std::vector<audio::TrimPause> pauses;
};
std::optional<AudioReuse> reusable_audio_preview(const AudioWorkspace& ws);

// A finished preview made for `recording_id` with `options`: stored with its pauses while that recording
// is open with options the result still stands for. False when the result was dropped.
// The result is taken only when stored, so that a dropped one's files go after the lock is released.
bool store_audio_preview(AudioWorkspace& ws, std::string_view recording_id, const FeatureOptions& options,
                         audio::ProcessedAudio&& result, std::vector<audio::TrimPause>&& pauses);
// A separation an export made: kept as the processed result while the recording is open with options
// it stands for, so that an export of the other stem needs no second run.
bool store_audio_separation(AudioWorkspace& ws, std::string_view recording_id, const FeatureOptions& options,
                            audio::ProcessedAudio&& result);
// The open recording and options are those of a preview: the earlier export shown beside it goes. It
// is handed back, so that its files are deleted after the lock is released.
std::optional<AudioExportCompare> take_audio_export_compare(AudioWorkspace& ws, std::string_view recording_id,
                                                            const FeatureOptions& options);
// An export of the open recording with the workspace's options finished: nothing is left unsaved.
void mark_audio_exported(AudioWorkspace& ws, std::string_view recording_id, const FeatureOptions& options);

// ---- Export defaults -----------------------------------------------------------------------------------

// The export format named like the source's container.
AudioExportFormat export_format_for(AudioFormat container);
// The length an export will have: without the cut pauses for a current Trim result, else the recording's.
uint32_t audio_export_duration_ms(const AudioWorkspace& ws);
// The size the dialog announces, plus 4096 bytes of headers: PCM at the source's sample size (2, 3 or 4
// bytes) for WAV and FLAC, the bit rate for MP3 and M4A.
uint64_t estimated_audio_bytes(const audio::AudioInfo& info, AudioExportFormat format, uint32_t kbps,
                               uint32_t duration_ms);

// The exported length in whole milliseconds of `samples` interleaved samples (halves away from zero).
uint32_t exported_duration_ms(uint64_t samples, uint32_t channels, uint32_t sample_rate);

}  // namespace corvel::workspace

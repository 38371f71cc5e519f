/*
 * Holds the audio studio's rules: the model and rough running time of each feature, the fixed list
 * of feature options with their download state, and the functions that replace, clear or update
 * the workspace's recording, options, trim pauses, processed result and export comparison. Results
 * coming back from background work are stored only while the same recording is open and the
 * options still match by processing_matches. The export helpers pick a default format from the
 * source container and work out the exported duration and an estimated file size.
 */
#include "corvel/audio_workspace.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvel::workspace {

namespace {

// Rounds up with a floor of one second, so 0.2 becomes 1 and 41.3 becomes 42.
uint32_t at_least_one(double seconds) { return static_cast<uint32_t>(std::max(std::ceil(seconds), 1.0)); }

bool same_recording(const AudioWorkspace& ws, std::string_view recording_id) {
  return ws.file && ws.file->id == recording_id;
}

}  // namespace

// ---- Features
// ----------------------------------------------------------------------------------------------

std::string_view audio_model_id(const FeatureOptions& options) {
  // Checked in this order: Dereverb, then Vocals, and anything else, Trim included, gets the
  // denoise model id. audio_features does not ask for this id for Trim.
  if (options.get<options::Dereverb>()) return "dereverb-audio";
  if (options.get<options::Vocals>()) return "vocals-audio";
  return "denoise-audio";
}

// Examples for 60 s: Denoise 60/20 gives 3. Dereverb 65. Vocals ceil(60/5.85)=11 segments,
// 11×1.5+10=26.5, which rounds up to 27. Trim and any other feature take 1.
uint32_t audio_estimate_seconds(const FeatureOptions& options, double duration) {
  if (options.get<options::Denoise>()) return at_least_one(duration / 20.0);
  if (options.get<options::Dereverb>()) return at_least_one(duration + 5.0);
  // The separation runs in overlapping segments of 5.85 s, each taking about a second and a half.
  if (options.get<options::Vocals>()) return at_least_one(std::ceil(duration / 5.85) * 1.5 + 10.0);
  return 1;
}

// Fifteen options in a fixed order: three Denoise strengths, one Dereverb, two Vocals exports, and
// nine Trim pause and level pairs.
std::vector<FeatureOptions> audio_options() {
  std::vector<FeatureOptions> out;
  for (Strength s : {Strength::Light, Strength::Medium, Strength::Full})
    out.emplace_back(options::Denoise{s});
  out.emplace_back(options::Dereverb{});
  for (VocalsExport v : {VocalsExport::Music, VocalsExport::Vocals}) out.emplace_back(options::Vocals{v});
  for (TrimMinPause p : {TrimMinPause::Half, TrimMinPause::One, TrimMinPause::Two}) {
    for (SilenceLevel l : {SilenceLevel::Low, SilenceLevel::Medium, SilenceLevel::High}) {
      out.emplace_back(options::Trim{p, l});
    }
  }
  return out;
}

// One row per entry of audio_options, in that order. Trim rows always count as downloaded.
std::vector<AudioFeature> audio_features(double duration, const models::Manifest& manifest,
                                         const std::filesystem::path& models_dir) {
  std::vector<AudioFeature> rows;
  for (FeatureOptions& options : audio_options()) {
    AudioFeature row;
    // Trimming needs no model.
    row.downloaded =
        options.get<options::Trim>() || manifest.is_downloaded(models_dir, audio_model_id(options));
    row.estimated_seconds = audio_estimate_seconds(options, duration);
    row.options = std::move(options);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Workspace rules
// ---------------------------------------------------------------------------------------

void replace_audio(AudioWorkspace& ws, OpenAudio recording, const FeatureOptions& options) {
  // The whole workspace is reset first, so no preview, pauses or comparison from the earlier
  // recording survive.
  ws = AudioWorkspace{};
  ws.file = std::move(recording);
  ws.options = options;
}

void clear_audio(AudioWorkspace& ws) { ws = AudioWorkspace{}; }

void set_audio_feature(AudioWorkspace& ws, const FeatureOptions& options) {
  // The old result is compared with the new options before ws.options is replaced. With no
  // processed result, the preview is not outdated.
  ws.preview_outdated = ws.processed && !FeatureOptions::processing_matches(ws.processed->options, options);
  // Switching to a feature other than Trim leaves the pauses as they were.
  if (options.get<options::Trim>()) {
    // A Trim result made with exactly these settings brings back its pauses with the user's choices.
    if (ws.processed && ws.processed->options == options) {
      ws.pauses = ws.processed->pauses;
    } else {
      ws.pauses.clear();
    }
  }
  ws.options = options;
}

// The choice is written both to the workspace pauses and to the stored result's copy, so restoring
// that result's pauses later keeps it. An unknown id fails and changes nothing.
Result<> set_trim_pause_kept(AudioWorkspace& ws, std::string_view pause_id, bool kept) {
  auto pause = std::ranges::find(ws.pauses, pause_id, &audio::TrimPause::id);
  if (pause == ws.pauses.end()) return fail(AppError::internal("unknown pause"));
  pause->kept = kept;
  if (ws.processed) {
    auto& stored = ws.processed->pauses;
    if (auto same = std::ranges::find(stored, pause_id, &audio::TrimPause::id); same != stored.end()) {
      same->kept = kept;
    }
  }
  ws.unsaved_preview = true;
  return {};
}

AppError recording_not_open() {
  AppError error = AppError::unsupported_audio("This recording is no longer open.");
  error.detail = "recording not open";
  return error;
}

// Lane "export" reads the exported file with that file's own rate and duration. "vocals" and
// "music" read the stems, and "processed" reads the processed result, both using the original
// recording's rate and duration. Any other name gives the original.
Result<PeaksSource> audio_lane(const AudioWorkspace& ws, std::string_view file_id, std::string_view lane) {
  if (!same_recording(ws, file_id)) return fail(recording_not_open());
  const audio::AudioInfo& info = ws.file->info;
  if (lane == "export") {
    if (!ws.export_compare) return fail(AppError::internal("no export comparison"));
    const OpenAudio& exported = ws.export_compare->file;
    return PeaksSource{exported.pcm.dir, exported.pcm.peaks, exported.info.sample_rate,
                       exported.info.duration};
  }
  if (lane == "vocals" || lane == "music") {
    if (!ws.processed || !ws.processed->stems) return fail(AppError::internal("no separated audio"));
    const audio::VocalStems& stems = *ws.processed->stems;
    return PeaksSource{ws.processed->dir, lane == "vocals" ? stems.vocals.peaks : stems.music.peaks,
                       info.sample_rate, info.duration};
  }
  if (lane == "processed") {
    if (!ws.processed) return fail(AppError::internal("no processed audio"));
    return PeaksSource{ws.processed->dir, ws.processed->peaks, info.sample_rate, info.duration};
  }
  return PeaksSource{ws.file->pcm.dir, ws.file->pcm.peaks, info.sample_rate, info.duration};
}

// Denoise and Dereverb need exactly equal options. Vocals needs stems and a processing match,
// since either stem can be exported. Trim needs equal options and at least one pause. Any other
// feature never reuses.
std::optional<AudioReuse> reusable_audio_preview(const AudioWorkspace& ws) {
  if (ws.preview_outdated || !ws.processed) return std::nullopt;
  const audio::ProcessedAudio& processed = *ws.processed;
  const FeatureOptions& options = ws.options;
  bool reuse = false;
  if (options.get<options::Denoise>() || options.get<options::Dereverb>()) {
    reuse = processed.options == options;
  } else if (options.get<options::Vocals>()) {
    // One separation holds both stems: either can be exported from it.
    reuse = processed.stems && FeatureOptions::processing_matches(processed.options, options);
  } else if (options.get<options::Trim>()) {
    reuse = processed.options == options && !ws.pauses.empty();
  }
  if (!reuse) return std::nullopt;
  return AudioReuse{processed, ws.pauses};
}

// Nothing is stored if another recording is open or the options no longer match for processing.
// Unlike store_audio_separation, this also replaces the pauses and marks the preview unsaved.
bool store_audio_preview(AudioWorkspace& ws, std::string_view recording_id, const FeatureOptions& options,
                         audio::ProcessedAudio&& result, std::vector<audio::TrimPause>&& pauses) {
  if (!same_recording(ws, recording_id) || !FeatureOptions::processing_matches(options, ws.options)) {
    return false;
  }
  ws.processed = std::move(result);  // the replaced result's working folder goes unless still shared
  ws.pauses = std::move(pauses);
  ws.preview_outdated = false;
  ws.unsaved_preview = true;
  return true;
}

bool store_audio_separation(AudioWorkspace& ws, std::string_view recording_id, const FeatureOptions& options,
                            audio::ProcessedAudio&& result) {
  if (!same_recording(ws, recording_id) || !FeatureOptions::processing_matches(options, ws.options)) {
    return false;
  }
  ws.processed = std::move(result);
  ws.preview_outdated = false;
  return true;
}

// Needs exactly equal options, not only a processing match. The comparison is moved out and the
// workspace is left without one.
std::optional<AudioExportCompare> take_audio_export_compare(AudioWorkspace& ws, std::string_view recording_id,
                                                            const FeatureOptions& options) {
  if (!same_recording(ws, recording_id) || ws.options != options) return std::nullopt;
  return std::exchange(ws.export_compare, std::nullopt);
}

void mark_audio_exported(AudioWorkspace& ws, std::string_view recording_id, const FeatureOptions& options) {
  // Only an export made with exactly the current options clears the unsaved flag.
  if (same_recording(ws, recording_id) && ws.options == options) ws.unsaved_preview = false;
}

// ---- Export defaults
// ---------------------------------------------------------------------------------------

AudioExportFormat export_format_for(AudioFormat container) {
  switch (container) {
    case AudioFormat::Wav:
      return AudioExportFormat::Wav;
    case AudioFormat::Flac:
      return AudioExportFormat::Flac;
    case AudioFormat::Mp3:
      return AudioExportFormat::Mp3;
    case AudioFormat::M4a:
      return AudioExportFormat::M4a;
  }
  // Reached only by an enum value outside the four listed cases.
  return AudioExportFormat::Wav;
}

uint32_t audio_export_duration_ms(const AudioWorkspace& ws) {
  if (!ws.file) return 0;
  // A Trim whose preview is current counts only the audio its pauses keep. Otherwise the full
  // recording length is used, and with no recording it is 0.
  if (ws.options.get<options::Trim>() && !ws.preview_outdated) {
    return audio::retained_duration_ms(ws.file->pcm.frames, ws.file->pcm.sample_rate, ws.pauses);
  }
  return ws.file->info.duration_ms;
}

uint64_t estimated_audio_bytes(const audio::AudioInfo& info, AudioExportFormat format, uint32_t kbps,
                               uint32_t duration_ms) {
  constexpr uint64_t kHeaders = 4096;
  const double seconds = static_cast<double>(duration_ms) / 1000.0;
  double bytes = 0.0;
  if (format == AudioExportFormat::Wav || format == AudioExportFormat::Flac) {
    // Sample width comes from the bit depth: above 31 bits is 4 bytes, above 23 is 3, and anything
    // else, 8-bit included, is 2. FLAC is estimated as if uncompressed, and kbps is ignored for
    // both WAV and FLAC.
    const double sample_bytes = info.bits > 31 ? 4.0 : info.bits > 23 ? 3.0 : 2.0;
    bytes = sample_bytes * seconds * info.sample_rate * info.working_channels;
  } else {
    // Example: 10 s at 192 kbps gives 10×192000/8 = 240000 bytes, and 244096 once headers are
    // added. 16-bit stereo WAV at 44100 Hz for 10 s gives 2×10×44100×2 = 1764000 plus 4096.
    bytes = seconds * kbps * 1000.0 / 8.0;
  }
  return static_cast<uint64_t>(bytes) + kHeaders;
}

uint32_t exported_duration_ms(uint64_t samples, uint32_t channels, uint32_t sample_rate) {
  // A zero channel count or sample rate gives 0 instead of dividing by zero.
  if (channels == 0 || sample_rate == 0) return 0;
  // samples counts every channel, so 882000 samples in 2 channels at 44100 Hz gives 10000 ms.
  const double ms = static_cast<double>(samples) / channels / sample_rate * 1000.0;
  return static_cast<uint32_t>(std::llround(ms));
}

}  // namespace corvel::workspace

/*
 * Turns the audio studio's engine state into the interface's records: one open recording into a
 * FileInfo, the whole studio into a Workspace, and the engine's feature list into availability
 * rows. The Workspace carries the processed preview, the export to compare against and the trim
 * pauses. Every picture shown for audio is the JPEG beside a peaks file, reported at a fixed 320
 * by 120. Playback URLs are the text of WAV paths. audio_features_from_core asks the core for its
 * features, then locks the studio only to read the open recording's duration.
 */
#include "corvel/app/audio_mapping.h"

namespace corvel::app {
namespace {

using contract::path_text;

// Every recording and result is shown by the waveform picture written beside its peaks file.
constexpr uint32_t kWaveWidth = 320;
constexpr uint32_t kWaveHeight = 120;

// Only the extension changes: "/w/a.peaks" becomes "/w/a.jpg". The picture's existence is not
// checked.
contract::DisplayImage waveform(const std::filesystem::path& peaks) {
  std::filesystem::path picture = peaks;
  picture.replace_extension("jpg");
  return contract::DisplayImage{path_text(picture), kWaveWidth, kWaveHeight};
}

// Dereverb is checked first, then Vocals; every other choice falls back to the denoise audio
// model.
contract::ModelId audio_model(const FeatureOptions& options) {
  if (options.get<options::Dereverb>()) return contract::ModelId::DereverbAudio;
  if (options.get<options::Vocals>()) return contract::ModelId::VocalsAudio;
  return contract::ModelId::DenoiseAudio;
}

}  // namespace

contract::FileInfo map_audio_file(const workspace::OpenAudio& recording,
                                  const std::optional<audio::ProcessedAudio>& processed) {
  const audio::AudioInfo& a = recording.info;
  contract::FileInfo info;
  // The file's thumbnail is the waveform written beside the source recording's peaks.
  info.base = contract::FileBase{recording.id,   path_text(a.path),          a.name, a.duration_ms, 0, a.size,
                                 waveform(recording.pcm.peaks)};
  contract::AudioFile file;
  file.format = a.container;
  file.sample_rate = a.sample_rate;
  file.bit_depth = a.bits;
  file.channels = a.channels;
  file.duration_seconds = a.duration;
  file.duration_ms = a.duration_ms;
  file.downmix_notice = a.note;
  file.source_playback_url = path_text(recording.pcm.wav);
  // The result's playback URL is filled only when a processed result exists. The vocals and music
  // URLs are filled only when that result also has stems.
  if (processed) {
    file.processed_playback_url = path_text(processed->wav);
    if (processed->stems) {
      file.vocals_playback_url = path_text(processed->stems->vocals.wav);
      file.music_playback_url = path_text(processed->stems->music.wav);
    }
  }
  info.kind = std::move(file);
  return info;
}

contract::Workspace audio_workspace_from_core(const workspace::AudioWorkspace& ws) {
  contract::Workspace out;
  out.module = Module::Audio;
  // Audio has no frames, so frame_index is always 0 here.
  out.frame_index = 0;
  // A studio where nothing was ever chosen still holds the engine's generic default, an upscale choice,
  // which is no audio feature: it is shown as the studio's own default.
  out.options = ws.options.get<options::Upscale>() ? contract::FeatureOptions(options::Denoise{Strength::Full})
                                                    : contract::FeatureOptions::from_engine(ws.options);
  out.preview_outdated = ws.preview_outdated;
  out.unsaved_preview = ws.unsaved_preview;
  if (ws.file) {
    out.file = map_audio_file(*ws.file, ws.processed);
    if (ws.processed) {
      contract::Preview p;
      p.id = ws.processed->id;
      p.file_id = ws.file->id;
      p.options = contract::FeatureOptions::from_engine(ws.processed->options);
      p.original = waveform(ws.file->pcm.peaks);
      p.enhanced = waveform(ws.processed->peaks);
      p.created_at = ws.processed->created_at;
      // A preview counts as exported exactly when the studio holds no unsaved preview.
      p.exported = !ws.unsaved_preview;
      out.preview = std::move(p);
    }
  }
  if (ws.export_compare) {
    const auto& c = *ws.export_compare;
    contract::ExportCompare e;
    // An export named "take" is labelled "Your export · take". Its picture, playback and duration
    // come from the exported file's own peaks, WAV and info, not from the source.
    e.label = "Your export · " + c.export_name;
    e.url = waveform(c.file.pcm.peaks).url;
    e.exported_at = c.created_at;
    e.width = kWaveWidth;
    e.height = kWaveHeight;
    e.playback_url = path_text(c.file.pcm.wav);
    e.duration_seconds = c.file.info.duration;
    out.export_compare = std::move(e);
  }
  for (const auto& pause : ws.pauses) {
    out.trim_pauses.push_back(contract::TrimPause{pause.id, pause.start, pause.end, pause.cut_start,
                                                  pause.cut_end, pause.saved_seconds, pause.kept});
  }
  return out;
}

std::vector<contract::FeatureAvailability> audio_features_from_core(AppCore& core) {
  const auto features = core.audio_features();
  // Stays 0 when no recording is open. The studio lock is released at the closing brace, before
  // the rows are built.
  uint32_t duration_ms = 0;
  {
    auto ws = core.audio.lock();
    if (ws->file) duration_ms = ws->file->info.duration_ms;
  }
  std::vector<contract::FeatureAvailability> out;
  for (const auto& f : features) {
    contract::FeatureAvailability row;
    row.options = contract::FeatureOptions::from_engine(f.options);
    row.enabled = f.available;
    row.disabled_reason = f.reason;
    row.model_id = audio_model(f.options);
    row.model_downloaded = f.downloaded;
    // Audio rows put the recording's length in milliseconds in the width slot and leave height 0.
    // For example, a 90-second file gives 90000.
    row.output_width = duration_ms;
    row.output_height = 0;
    row.estimate_seconds = f.estimated_seconds;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace corvel::app

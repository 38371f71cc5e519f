/*
 * Converts the engine's workspace and file records into the contract types sent to the interface.
 * Each studio has its own workspace mapping (image, video, audio), and they share helpers for
 * display pictures, formats and export comparisons. `studio_workspace` selects a mapping by module
 * while holding that studio's lock, falling back to the image studio when no module is given.
 * `job_finished_from_workspace` attaches the workspace's preview only to completed preview jobs,
 * and `init_core` creates the engine core using the models directory taken from the config.
 */
#include "corvel/app/mapping.h"

#include <chrono>

#include "corvel/text.h"

namespace corvel::app {
namespace {

using contract::path_text;

contract::DisplayImage picture(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  return contract::DisplayImage{path_text(path), width, height};
}

// Webp is handled by the return after the switch, so every engine format maps to a contract
// format.
contract::ImageFormat image_format(image::ImageFileFormat format) {
  switch (format) {
    case image::ImageFileFormat::Jpeg:
      return contract::ImageFormat::Jpeg;
    case image::ImageFileFormat::Png:
      return contract::ImageFormat::Png;
    case image::ImageFileFormat::Webp:
      break;
  }
  return contract::ImageFormat::Webp;
}

// The waveform picture the engine writes beside a peaks file.
contract::DisplayImage waveform(const std::filesystem::path& peaks) {
  // The peaks file's extension is replaced, e.g. "a/clip.peaks" becomes "a/clip.jpg"; every
  // waveform is reported as 320 by 120.
  std::filesystem::path jpg = peaks;
  jpg.replace_extension("jpg");
  return picture(jpg, 320, 120);
}

// Options are checked in order, so Dereverb wins over Vocals; any other options, including
// non-audio ones, map to the denoise model.
contract::ModelId audio_model(const FeatureOptions& options) {
  if (options.get<options::Dereverb>()) return contract::ModelId::DereverbAudio;
  if (options.get<options::Vocals>()) return contract::ModelId::VocalsAudio;
  return contract::ModelId::DenoiseAudio;
}

}  // namespace

contract::FileInfo map_image_file(const workspace::OpenImage& open) {
  const image::ImportedFile& source = *open.source;
  const image::DecodedImage& decoded = open.decoded();
  contract::FileInfo info;
  info.base = contract::FileBase{open.id,
                                 path_text(source.path),
                                 source.name,
                                 decoded.width,
                                 decoded.height,
                                 source.size,
                                 picture(open.display, decoded.width, decoded.height)};
  // Width is widened to 64 bits before multiplying, so large sizes cannot overflow 32 bits; e.g.
  // 4000 by 3000 gives 12.0 megapixels. The alpha flag is true when the decoded image has an alpha
  // plane.
  info.kind = contract::ImageFile{image_format(decoded.format),
                                  static_cast<double>(uint64_t{decoded.width} * decoded.height) / 1'000'000.0,
                                  decoded.alpha.has_value()};
  return info;
}

contract::FileInfo map_video_file(const workspace::OpenVideo& open) {
  const VideoInfo& v = open.info;
  contract::FileInfo info;
  info.base = contract::FileBase{open.id,
                                 path_text(v.path),
                                 v.name,
                                 v.width,
                                 v.height,
                                 v.size,
                                 picture(open.display, v.width, v.height)};
  contract::VideoFile file;
  // Any extension other than "mov" is reported as MP4.
  file.format = v.extension == "mov" ? contract::VideoFormat::Mov : contract::VideoFormat::Mp4;
  // The frame rate comes from the stored fraction, e.g. 30000/1001 gives about 29.97.
  file.fps = static_cast<double>(v.fps_num) / static_cast<double>(v.fps_den);
  file.fps_numerator = v.fps_num;
  file.fps_denominator = v.fps_den;
  file.duration_seconds = v.duration;
  file.frame_count = v.frames;
  // Any codec other than "hevc" is reported as H.264.
  file.video_codec = v.codec == "hevc" ? contract::VideoCodec::Hevc : contract::VideoCodec::H264;
  file.audio = v.audio;
  file.audio_tracks = v.audio_streams;
  file.subtitle_tracks = v.subtitle_streams;
  file.track_notice = v.tracks_notice;
  file.processing_notice = v.hdr_notice;
  file.playback_url = path_text(v.path);
  info.kind = std::move(file);
  return info;
}

std::optional<contract::ExportCompare> map_export_compare(const workspace::ExportCompare& compare) {
  // A comparison without a picture is not shown at all.
  if (!compare.picture) return std::nullopt;
  contract::ExportCompare out;
  out.label = "Your export · " + compare.export_name;
  out.url = path_text(*compare.picture);
  out.exported_at = compare.created_at;
  out.width = compare.width;
  out.height = compare.height;
  return out;
}

contract::Workspace workspace_from_core(const workspace::ImageWorkspace& ws) {
  contract::Workspace out;
  out.module = Module::Image;
  out.options = contract::FeatureOptions::from_engine(ws.options);
  out.preview_outdated = ws.preview_outdated;
  out.unsaved_preview = ws.unsaved_preview;
  if (ws.file) out.file = map_image_file(*ws.file);
  if (ws.preview) {
    contract::Preview p;
    p.id = ws.preview->id;
    p.options = contract::FeatureOptions::from_engine(ws.preview->options);
    if (ws.file) {
      const auto& decoded = ws.file->decoded();
      p.file_id = ws.file->id;
      p.original = picture(ws.file->display, decoded.width, decoded.height);
    }
    // The enhanced picture takes its size from the processed image, or 0 by 0 when there is none.
    const auto* processed = ws.file && ws.file->processed ? &*ws.file->processed : nullptr;
    p.enhanced =
        picture(ws.preview->enhanced, processed ? processed->width : 0, processed ? processed->height : 0);
    // The image studio keeps no creation time: every mapping stamps the preview anew.
    p.created_at = text::rfc3339_utc(std::chrono::system_clock::now());
    p.exported = ws.preview->exported;
    out.preview = std::move(p);
  }
  if (ws.export_compare) out.export_compare = map_export_compare(*ws.export_compare);
  return out;
}

contract::Workspace video_workspace_from_core(const workspace::VideoWorkspace& ws) {
  contract::Workspace out;
  out.module = Module::Video;
  out.frame_index = ws.frame_index;
  out.options = contract::FeatureOptions::from_engine(ws.options);
  // Video asks the workspace module whether the preview is outdated, while the image and audio
  // mappings copy a stored flag.
  out.preview_outdated = workspace::preview_outdated(ws);
  out.unsaved_preview = ws.unsaved_preview;
  if (ws.file) out.file = map_video_file(*ws.file);
  // A preview of another frame than the selected one is not shown.
  if (ws.file && ws.preview && ws.preview->frame_index == ws.frame_index) {
    const VideoInfo& v = ws.file->info;
    // The enhanced size is the source size times the upscale factor, e.g. 1920 by 1080 at factor 2
    // becomes 3840 by 2160.
    const uint32_t f = ws.preview->options.upscale_factor();
    contract::Preview p;
    p.id = ws.preview->id;
    p.file_id = ws.file->id;
    p.options = contract::FeatureOptions::from_engine(ws.preview->options);
    p.frame_index = ws.frame_index;
    p.original = picture(ws.preview->original, v.width, v.height);
    p.enhanced = picture(ws.preview->enhanced, v.width * f, v.height * f);
    p.created_at = ws.preview->created_at;
    p.exported = ws.preview->exported;
    out.preview = std::move(p);
  }
  if (ws.export_compare) out.export_compare = map_export_compare(*ws.export_compare);
  return out;
}

contract::FileInfo map_audio_file(const workspace::OpenAudio& open, const audio::ProcessedAudio* processed) {
  const audio::AudioInfo& a = open.info;
  contract::FileInfo info;
  info.base = contract::FileBase{open.id, path_text(open.path),    a.name, a.duration_ms, 0,
                                 a.size,  waveform(open.pcm.peaks)};
  contract::AudioFile file;
  file.format = a.container;
  file.sample_rate = a.sample_rate;
  file.bit_depth = a.bits;
  file.channels = a.channels;
  file.duration_seconds = a.duration;
  file.duration_ms = a.duration_ms;
  file.downmix_notice = a.note;
  file.source_playback_url = path_text(open.pcm.wav);
  // Without processed audio, only the source playback URL is set; stems add separate vocals and
  // music URLs.
  if (processed != nullptr) {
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
  // The engine's generic default (an upscale) is no audio feature: the studio shows its own default.
  out.options = ws.options.get<options::Upscale>()
                    ? contract::FeatureOptions(options::Denoise{Strength::Full})
                    : contract::FeatureOptions::from_engine(ws.options);
  out.preview_outdated = ws.preview_outdated;
  out.unsaved_preview = ws.unsaved_preview;
  const audio::ProcessedAudio* processed = ws.processed ? &*ws.processed : nullptr;
  if (ws.file) {
    out.file = map_audio_file(*ws.file, processed);
    // A preview exists only when there is both a file and processed audio.
    if (processed != nullptr) {
      contract::Preview p;
      p.id = processed->id;
      p.file_id = ws.file->id;
      p.options = contract::FeatureOptions::from_engine(processed->options);
      p.original = waveform(ws.file->pcm.peaks);
      p.enhanced = waveform(processed->peaks);
      p.created_at = processed->created_at;
      // Audio keeps no per-preview exported flag, so it is derived from the workspace's unsaved
      // flag.
      p.exported = !ws.unsaved_preview;
      out.preview = std::move(p);
    }
  }
  if (ws.export_compare) {
    const workspace::OpenAudio& compared = ws.export_compare->file;
    contract::ExportCompare c;
    c.label = "Your export · " + ws.export_compare->export_name;
    // The comparison shows the exported recording's own waveform, at the same fixed size that
    // `waveform` uses.
    c.url = waveform(compared.pcm.peaks).url;
    c.exported_at = ws.export_compare->created_at;
    c.width = 320;
    c.height = 120;
    c.playback_url = path_text(compared.pcm.wav);
    c.duration_seconds = compared.info.duration;
    out.export_compare = std::move(c);
  }
  // Trim pauses are copied one for one, in the workspace's order.
  for (const audio::TrimPause& pause : ws.pauses) {
    out.trim_pauses.push_back(contract::TrimPause{pause.id, pause.start, pause.end, pause.cut_start,
                                                  pause.cut_end, pause.saved_seconds, pause.kept});
  }
  return out;
}

std::vector<contract::FeatureAvailability> audio_features_from_core(AppCore& core) {
  const std::vector<workspace::AudioFeature> features = core.audio_features();
  // The duration stays 0 when no file is open; the lock is held only to read it, after the feature
  // list was obtained.
  uint32_t duration_ms = 0;
  {
    auto ws = core.audio.lock();
    if (ws->file) duration_ms = ws->file->info.duration_ms;
  }
  std::vector<contract::FeatureAvailability> rows;
  for (const auto& f : features) {
    rows.push_back(contract::FeatureAvailability{contract::FeatureOptions::from_engine(f.options),
                                                 f.available, f.reason, audio_model(f.options), f.downloaded,
                                                 duration_ms, 0, f.estimated_seconds});
  }
  return rows;
}

contract::JobFinished job_finished_from_workspace(const JobProgress& job, const contract::Workspace& ws) {
  contract::JobFinished out;
  out.job = job;
  // Export, download, cancelled and failed outcomes carry no preview.
  if (job.type == JobType::Preview && job.state == JobState::Completed) out.preview = ws.preview;
  return out;
}

contract::Workspace studio_workspace(AppCore& core, std::optional<Module> studio) {
  // Each branch holds only its own studio's lock, and only while mapping; a missing module or
  // Image falls through to the image workspace.
  if (studio == Module::Video) {
    auto ws = core.video.lock();
    return video_workspace_from_core(*ws);
  }
  if (studio == Module::Audio) {
    auto ws = core.audio.lock();
    return audio_workspace_from_core(*ws);
  }
  auto ws = core.image.lock();
  return workspace_from_core(*ws);
}

Result<std::shared_ptr<AppCore>> init_core(const AppPaths& paths, const Config& config,
                                           update::UpdateGate update_gate) {
  // The models directory is derived by the config from the data directory.
  return AppCore::create(paths, config.models_directory(paths.data()), config, std::move(update_gate));
}

}  // namespace corvel::app

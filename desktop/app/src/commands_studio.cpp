// The commands that work inside a studio once a file is open: features, previews, exports, the
// selected video frame, waveform data and the trim pauses.
#include <filesystem>

#include "corvel/app/command_support.h"
#include "corvel/app/commands.h"
#include "corvel/app/job_events.h"
#include "corvel/app/mapping.h"
#include "corvel/export_names.h"
#include "corvel/video_export.h"

namespace corvel::commands {
namespace {

namespace ev = contract::events;

// Used only where set_feature refuses a video or audio change during a job. That refusal is an
// error rather than the busy() answer the job commands give.
constexpr std::string_view kBusyText = "Another job is running.";
// Used both as the image quality shown by get_export_defaults and as the quality export_file uses
// when the request omits one.
constexpr uint16_t kDefaultImageQuality = 90;

// A job start's three outcomes as the interface's answer.
Result<contract::JobStartResult> started(Result<std::optional<JobProgress>> start) {
  if (!start) return fail(std::move(start.error()));
  // An empty optional means the runner did not start the job because another one holds it. It is
  // answered as busy rather than as an error.
  if (!*start) return busy();
  return contract::JobStartResult::started(std::move(**start));
}

// shared_from_this lets the event sink keep the app handle alive for the length of the job. It
// requires the AppHandle to already be owned by a std::shared_ptr.
JobEventSink sink_for(AppHandle& app) { return app::job_events(app.shared_from_this()); }

// Odd output sizes are rounded up to the next even number (the encoder's rule).
uint32_t even_up(uint64_t value) { return static_cast<uint32_t>(value + (value % 2)); }

// Only Png and Webp are matched. Every other interface format, including video and audio ones,
// becomes Jpeg.
image::ImageFileFormat image_format_of(contract::ExportFormat format) {
  switch (format) {
    case contract::ExportFormat::Png:
      return image::ImageFileFormat::Png;
    case contract::ExportFormat::Webp:
      return image::ImageFileFormat::Webp;
    default:
      return image::ImageFileFormat::Jpeg;
  }
}

contract::ExportFormat export_format_of(image::ImageFileFormat format) {
  switch (format) {
    case image::ImageFileFormat::Png:
      return contract::ExportFormat::Png;
    case image::ImageFileFormat::Webp:
      return contract::ExportFormat::Webp;
    case image::ImageFileFormat::Jpeg:
      break;
  }
  return contract::ExportFormat::Jpeg;
}

// Non-audio formats give nullopt, which export_file turns into an unsupported-format refusal.
std::optional<AudioExportFormat> audio_format_of(contract::ExportFormat format) {
  switch (format) {
    case contract::ExportFormat::Wav:
      return AudioExportFormat::Wav;
    case contract::ExportFormat::Flac:
      return AudioExportFormat::Flac;
    case contract::ExportFormat::Mp3:
      return AudioExportFormat::Mp3;
    case contract::ExportFormat::M4a:
      return AudioExportFormat::M4a;
    default:
      return std::nullopt;
  }
}

contract::ExportFormat export_format_of(AudioExportFormat format) {
  switch (format) {
    case AudioExportFormat::Wav:
      return contract::ExportFormat::Wav;
    case AudioExportFormat::Flac:
      return contract::ExportFormat::Flac;
    case AudioExportFormat::Mp3:
      return contract::ExportFormat::Mp3;
    case AudioExportFormat::M4a:
      break;
  }
  return contract::ExportFormat::M4a;
}

// The id is wrapped as a JSON string so the contract's model-name table can read it. An id missing
// from that table falls back to Denoise.
contract::ModelId image_model_id(std::string_view id) {
  auto read = contract::read_model_id(app::Json(id));
  return read ? *read : contract::ModelId::Denoise;
}

// Copies the settings while the lock is held and releases the lock on return, so callers work on a
// snapshot without holding it.
Settings settings_copy(ShellState& state) { return *state.settings.lock(); }

// Builds the two fixed video choices, 2x upscale and full-strength denoise, while the video
// workspace lock is held. If either choice has no engine model, the whole list fails.
Result<std::vector<contract::FeatureAvailability>> video_features(ShellState& state) {
  const std::vector<FeatureOptions> choices = {options::Upscale{Scale::Two},
                                               options::Denoise{Strength::Full}};
  auto ws = state.core->video.lock();
  if (!ws->file) return fail(AppError::internal("no video"));
  const VideoInfo& v = ws->file->info;
  std::vector<contract::FeatureAvailability> rows;
  for (const auto& choice : choices) {
    auto model = video::model_id(choice);
    if (!model) return fail(std::move(model.error()));
    contract::FeatureAvailability row;
    row.options = contract::FeatureOptions::from_engine(choice);
    // A choice whose output size fails validation stays in the list but is disabled, with the
    // validator's message as the reason.
    if (auto valid = FeatureOptions::validate_output(choice, Module::Video, v.width, v.height); !valid) {
      row.enabled = false;
      row.disabled_reason = valid.error().message;
    }
    // The model id shown to the page depends only on whether the choice is an upscale. The engine
    // model from video::model_id is used separately, for the download check.
    const bool upscale = choice.get<options::Upscale>() != nullptr;
    row.model_id = upscale ? contract::ModelId::UpscaleVideo : contract::ModelId::Denoise;
    row.model_downloaded = state.core->manifest.is_downloaded(state.core->models_dir, *model);
    const uint64_t f = choice.upscale_factor();
    // The size is multiplied in 64 bits before even_up rounds it. For example, a width of 1920
    // times 2 stays 3840, while an odd product such as 1081 becomes 1082.
    row.output_width = even_up(uint64_t{v.width} * f);
    row.output_height = even_up(uint64_t{v.height} * f);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Returns the feature rows for the requested studio. Image rows come from the core's list for the
// decoded picture size, copied field by field. Video rows come from video_features, and audio rows
// from the core.
Result<std::vector<contract::FeatureAvailability>> get_features(const contract::ModuleRequest& request,
                                                                ShellState& state) {
  switch (request.module) {
    case Module::Image: {
      auto ws = state.core->image.lock();
      if (!ws->file) return fail(AppError::internal("no file"));
      const auto& decoded = ws->file->decoded();
      std::vector<contract::FeatureAvailability> rows;
      // features_for gets the decoded width and height, not the file's stored size.
      for (const auto& row : state.core->features_for(decoded.width, decoded.height)) {
        contract::FeatureAvailability out;
        out.options = contract::FeatureOptions::from_engine(row.options);
        out.enabled = row.enabled;
        out.disabled_reason = row.reason;
        out.model_id = image_model_id(row.model_id);
        out.model_downloaded = row.downloaded;
        out.output_width = row.output_width;
        out.output_height = row.output_height;
        rows.push_back(std::move(out));
      }
      return rows;
    }
    case Module::Video:
      return video_features(state);
    case Module::Audio:
      break;
  }
  return app::audio_features_from_core(*state.core);
}

// Image features are applied even while a job runs, and the command fails if the change event
// cannot be sent. Video and audio changes are refused during a job. Their change events are sent
// without checking the result.
Result<contract::Workspace> set_feature(const contract::SetFeatureRequest& request, ShellState& state,
                                        AppHandle& app) {
  const FeatureOptions options = request.options.to_engine();
  if (request.module == Module::Image) {
    state.core->set_feature(options);
    contract::Workspace ws = image_ws(state.core);
    if (auto sent = app.emit_checked(ev::kWorkspaceChanged, ws.to_json()); !sent) return fail(sent.error());
    return ws;
  }
  if (state.runner.active()) return fail(AppError::internal(std::string(kBusyText)));
  contract::Workspace ws;
  if (request.module == Module::Video) {
    // Only the video setter can refuse the choice. Its refusal is returned before any workspace
    // event is sent.
    if (auto set = state.core->set_video_feature(options); !set) return fail(std::move(set.error()));
    ws = video_ws(*state.core);
  } else {
    state.core->set_audio_feature(options);
    ws = audio_ws(state.core);
  }
  app.emit(ev::kWorkspaceChanged, ws.to_json());
  return ws;
}

// Starts a preview job for the requested studio. Image checks the hardware before the busy state.
// Video checks the busy state before validating the job. Audio additionally announces the changed
// workspace once its job is accepted.
Result<contract::JobStartResult> generate_preview(const contract::PreviewRequest& request, ShellState& state,
                                                  AppHandle& app) {
  const auto& core = state.core;
  switch (request.module) {
    case Module::Image:
      if (auto hardware = core->hardware_error()) return fail(std::move(*hardware));
      if (state.runner.active()) return busy();
      return started(AppCore::start_preview(core, state.runner, sink_for(app)));
    case Module::Video: {
      if (state.runner.active()) return busy();
      if (auto valid = core->validate_video_job(); !valid) return fail(std::move(valid.error()));
      if (request.frame_index) {
        std::string id;
        bool selected = false;
        std::filesystem::path still;
        {
          // The id, the selected flag and the display path are copied out so the lock is released
          // before select_video_frame runs.
          auto ws = core->video.lock();
          if (!ws->file) return fail(AppError::internal("media task failed"));
          id = ws->file->id;
          selected = ws->frame_index == *request.frame_index;
          still = ws->file->display;
        }
        // The page names the frame its picker shows, mostly the selected one already: its picture is not
        // extracted again, as the job extracts the frame it enhances anyway.
        std::error_code unreadable;
        // The frame is chosen again if it differs from the selected one or its display picture is
        // not a regular file. The error_code overload means a filesystem error counts as missing
        // instead of throwing.
        if (!selected || !std::filesystem::is_regular_file(still, unreadable)) {
          if (auto moved = core->select_video_frame(id, *request.frame_index); !moved) {
            return fail(std::move(moved.error()));
          }
        }
      }
      return started(AppCore::start_video_preview(core, state.runner, sink_for(app), request.frame_index));
    }
    case Module::Audio:
      break;
  }
  if (state.runner.active()) return busy();
  auto result = started(AppCore::start_audio_preview(core, state.runner, sink_for(app)));
  // An error or a busy answer is returned untouched, so no workspace event is sent unless a job
  // actually started.
  if (!result || !result->accepted()) return result;
  if (auto sent = app.emit_checked(ev::kWorkspaceChanged, audio_ws(core).to_json()); !sent) {
    return fail(sent.error());
  }
  return result;
}

// Fills the export dialog's defaults for the requested studio. Fields that a studio does not use
// keep their default-constructed values.
Result<contract::ExportDefaults> get_export_defaults(const contract::ModuleRequest& request,
                                                     ShellState& state) {
  contract::ExportDefaults out;
  out.module = request.module;
  switch (request.module) {
    case Module::Image: {
      auto defaults = state.core->export_defaults(settings_copy(state), std::nullopt);
      if (!defaults) return fail(std::move(defaults.error()));
      out.format = export_format_of(defaults->format);
      out.white_background = defaults->white_background;
      out.output_width = defaults->output_width;
      out.output_height = defaults->output_height;
      out.name = defaults->name;
      out.folder = contract::ExportFolder::from_resolved(defaults->folder);
      out.quality = kDefaultImageQuality;
      return out;
    }
    case Module::Video: {
      auto ws = state.core->video.lock();
      if (!ws->file) return fail(AppError::internal("no video"));
      // The settings are copied while the video workspace lock is already held. Code elsewhere
      // that takes these two locks in the opposite order would have to keep that in mind.
      const Settings settings = settings_copy(state);  // settings lock inside the video workspace's
      const VideoInfo& v = ws->file->info;
      // The output size and the estimated size follow the feature currently chosen in the
      // workspace.
      const uint64_t f = ws->options.upscale_factor();
      out.format = contract::ExportFormat::Mp4;
      out.folder =
          contract::ExportFolder::from_resolved(resolve_export_folder(Module::Video, settings, std::nullopt));
      out.name = image::default_export_name(contract::path_text(v.path.stem()), ws->options);
      out.output_width = even_up(uint64_t{v.width} * f);
      out.output_height = even_up(uint64_t{v.height} * f);
      out.fps = v.fps();
      out.duration_seconds = v.duration;
      out.estimated_size_bytes = video::estimated_bytes(v, ws->options);
      if (v.tracks_notice) out.notices.push_back(*v.tracks_notice);
      if (v.hdr_notice) out.notices.push_back(*v.hdr_notice);
      return out;
    }
    case Module::Audio:
      break;
  }
  auto defaults = state.core->audio_export_defaults(settings_copy(state), std::nullopt);
  if (!defaults) return fail(std::move(defaults.error()));
  out.format = export_format_of(defaults->format);
  out.name = defaults->name;
  out.folder = contract::ExportFolder::from_resolved(defaults->folder);
  // The audio answer reuses the image-oriented fields: quality carries the bitrate in kbps,
  // output_width the duration in milliseconds, and output_height is 0.
  out.quality = static_cast<uint16_t>(defaults->bitrate_kbps);
  out.output_width = defaults->duration_ms;
  out.output_height = 0;
  // For example, 90500 ms becomes 90.5 seconds.
  out.duration_seconds = defaults->duration_ms / 1000.0;
  out.estimated_size_bytes = defaults->estimated_bytes;
  out.notices = {"Tags (title, artist, cover art) are not copied to the exported file."};
  return out;
}

// Checks the request for the studio and starts its export job. Every studio answers busy while
// another job runs. Image quality defaults to 90, video accepts only MP4, and audio accepts only
// its four formats and four bitrates.
Result<contract::JobStartResult> export_file(const contract::ExportRequest& request, ShellState& state,
                                             AppHandle& app) {
  const auto& core = state.core;
  switch (request.module) {
    case Module::Image: {
      if (auto hardware = core->hardware_error()) return fail(std::move(*hardware));
      if (state.runner.active()) return busy();
      const uint16_t quality = request.quality.value_or(kDefaultImageQuality);
      // The check comes before the narrowing cast so that, for example, 300 is refused instead of
      // wrapping to 44 as a uint8_t.
      if (quality >= 256) return fail(AppError::internal("invalid image quality"));
      ImageExportRequest export_request{image_format_of(request.format), static_cast<uint8_t>(quality),
                                        request.name, request.folder, request.white_background};
      return started(AppCore::start_export(core, state.runner, sink_for(app), std::move(export_request)));
    }
    case Module::Video:
      if (state.runner.active()) return busy();
      if (request.format != contract::ExportFormat::Mp4) return fail(AppError::unsupported_format(true));
      if (auto valid = core->validate_video_job(); !valid) return fail(std::move(valid.error()));
      return started(
          AppCore::start_video_export(core, state.runner, sink_for(app), request.name, request.folder));
    case Module::Audio:
      break;
  }
  if (state.runner.active()) return busy();
  const auto format = audio_format_of(request.format);
  if (!format) {
    AppError refused = AppError::make(ErrorCode::UnsupportedFormat);
    refused.message = "This file type isn't supported. Use WAV, MP3, M4A or FLAC.";
    return fail(std::move(refused));
  }
  const uint16_t bitrate = request.quality.value_or(workspace::kDefaultAudioBitrate);
  // Only 128, 192, 256 and 320 kbps pass. Both a requested value and the workspace default must be
  // one of them.
  if (bitrate != 128 && bitrate != 192 && bitrate != 256 && bitrate != 320) {
    return fail(AppError::internal("invalid audio bitrate"));
  }
  return started(AppCore::start_audio_export(core, state.runner, sink_for(app), *format, bitrate,
                                             request.name, request.folder));
}

// Passes the runner's answer for that job id straight into the result.
Result<contract::CancelResult> cancel_job(const contract::JobIdRequest& request, ShellState& state) {
  return contract::CancelResult{state.runner.cancel(request.job_id)};
}

Result<contract::VideoFrame> extract_video_frame(const contract::FrameRequest& request, ShellState& state,
                                                 AppHandle& app) {
  // The frame is read with the engine handle alone: the job or command that replaces the video does not
  // wait for this one.
  const std::shared_ptr<AppCore> core = state.core;
  // Selecting the frame both validates the file id and frame index against the open video and
  // moves the workspace to that frame.
  auto selected = core->select_video_frame(request.file_id, request.frame_index);
  if (!selected) return fail(std::move(selected.error()));
  contract::Workspace ws = video_ws(*core);
  // The existing preview is offered back only if it is current and was made from this exact frame
  // index.
  std::optional<contract::Preview> matching;
  if (!ws.preview_outdated && ws.preview && ws.preview->frame_index == request.frame_index)
    matching = ws.preview;
  // The workspace change is announced before the frame is returned, so listeners see the new
  // selection first.
  app.emit(ev::kWorkspaceChanged, ws.to_json());
  const VideoInfo& v = selected->video.info;
  contract::VideoFrame frame;
  frame.file_id = request.file_id;
  frame.frame_index = request.frame_index;
  frame.time_seconds = selected->seconds;
  frame.timecode = video::timecode(selected->seconds);
  frame.display = contract::DisplayImage{contract::path_text(selected->video.display), v.width, v.height};
  frame.matching_preview = std::move(matching);
  return frame;
}

Result<contract::AudioPeaksResponse> get_audio_peaks(const contract::AudioPeaksRequest& request,
                                                     ShellState& state, AppHandle&) {
  // The lane, bucket count and time range are passed through unchecked, so the core's audio_peaks
  // decides what is valid.
  auto peaks = state.core->audio_peaks(request.file_id, request.lane, request.buckets, request.start_sec,
                                       request.end_sec);
  if (!peaks) return fail(std::move(peaks.error()));
  return contract::AudioPeaksResponse{std::move(*peaks)};
}

Result<contract::Workspace> set_trim_pause(const contract::SetTrimPauseRequest& request, ShellState& state,
                                           AppHandle& app) {
  // No busy check is made here, so a pause can be kept or dropped while a job runs. An unknown
  // pause id is refused by the core before any event is sent.
  if (auto set = state.core->set_trim_pause_kept(request.pause_id, request.kept); !set) {
    return fail(std::move(set.error()));
  }
  contract::Workspace ws = audio_ws(state.core);
  app.emit(ev::kWorkspaceChanged, ws.to_json());
  return ws;
}

}  // namespace corvel::commands

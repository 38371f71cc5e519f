// The file commands: the system's file and folder dialogs, describing a file without opening it,
// describing an open file by its id, and the video file the web view may play.
#include "corvel/app/command_support.h"
#include "corvel/app/mapping.h"
#include "corvel/audio_probe.h"
#include "corvel/logging.h"

namespace corvel::commands {
namespace {

// Label and extensions of the file dialog's type filter. `name` can be a view because
// picker_filter only ever sets it from string literals, which live for the whole program.
struct PickerFilter {
  std::string_view name;
  std::vector<std::string> extensions;
};

// Image and Video return their own lists. Audio, and any module value the switch does not match,
// fall through to the audio filter after the switch.
PickerFilter picker_filter(Module studio) {
  switch (studio) {
    case Module::Image:
      return {"Images", {"jpg", "jpeg", "png", "webp"}};
    case Module::Video:
      return {"Videos", {"mp4", "mov"}};
    case Module::Audio:
      break;
  }
  return {"Audio", {"wav", "flac", "mp3", "m4a"}};
}

// Turns the dialog's answer into the command's answer. If the dialog itself fails, the command
// gets a generic internal error and the dialog's own message is dropped. A cancelled dialog
// succeeds with an empty optional. A chosen path is returned as interface text.
Result<std::optional<std::string>> picked(
    std::expected<std::optional<std::filesystem::path>, std::string> choice) {
  if (!choice) return fail(AppError::internal("invalid picker path"));
  if (!*choice) return std::optional<std::string>();
  return std::optional(contract::path_text(**choice));
}

}  // namespace

// The video workspace lock is held only while the contract workspace is built. The result is a
// separate value, and the lock is released when this returns.
contract::Workspace video_ws(AppCore& core) {
  auto ws = core.video.lock();
  return app::video_workspace_from_core(*ws);
}

// A failed scope update is only logged as a warning. The caller is not told, so it carries on as
// if the update succeeded.
void set_video_playback_scope(ShellState& state, const AppHandle& app,
                              const std::optional<std::filesystem::path>& path) {
  if (auto allowed = state.playback_scope.set(app, path); !allowed) {
    logging::warn("video playback asset scope update failed", {logging::text("error", allowed.error())});
  }
}

// The request's module picks the dialog filter, for example only image extensions when the Image
// studio asks.
Result<std::optional<std::string>> pick_file(const contract::ModuleRequest& request, ShellState&,
                                             AppHandle& app) {
  const PickerFilter filter = picker_filter(request.module);
  return picked(app.system().pick_file(filter.name, filter.extensions));
}

Result<std::optional<std::string>> pick_folder(ShellState&, AppHandle& app) {
  return picked(app.system().pick_folder());
}

// Describes a file without making it the open file of any studio. A path that classifies as
// another studio's kind is refused first. A path that classify_path cannot classify goes on to the
// requested module's import, which then decides.
Result<contract::FileInfo> check_file(const contract::CheckFileRequest& request, ShellState& state,
                                      AppHandle&) {
  const std::filesystem::path path(request.path);
  if (auto studio = audio::classify_path(path); studio && *studio != request.module) {
    return fail(audio::wrong_studio_error(*studio));
  }
  switch (request.module) {
    case Module::Image: {
      auto image = state.core->import_image(path);
      if (!image) return fail(std::move(image.error()));
      return map_file(*image);
    }
    case Module::Video: {
      auto video = state.core->import_video(path);
      if (!video) return fail(std::move(video.error()));
      return app::map_video_file(*video);
    }
    case Module::Audio:
      break;
  }
  // Audio has no processed result at this point, so the mapping gets nullptr.
  auto recording = state.core->import_audio(path);
  if (!recording) return fail(std::move(recording.error()));
  return app::map_audio_file(*recording, nullptr);
}

// Looks the id up in the audio, video and image workspaces, in that order, and the first match
// wins. Each lock is released at the end of its block before the next is taken, so two workspace
// locks are never held together.
Result<contract::FileInfo> get_file_info(const contract::FileIdRequest& request, ShellState& state) {
  const auto& core = state.core;
  {
    auto ws = core->audio.lock();
    // When the audio workspace holds a processed result, it is passed along so the description
    // includes it.
    if (ws->file && ws->file->id == request.file_id)
      return app::map_audio_file(*ws->file, ws->processed ? &*ws->processed : nullptr);
  }
  {
    auto ws = core->video.lock();
    if (ws->file && ws->file->id == request.file_id) return app::map_video_file(*ws->file);
  }
  auto ws = core->image.lock();
  if (ws->file && ws->file->id == request.file_id) return map_file(*ws->file);
  // An id that matches none of the three open files is refused here.
  return fail(AppError::internal("unknown file"));
}

}  // namespace corvel::commands

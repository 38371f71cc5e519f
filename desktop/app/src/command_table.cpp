/*
 * Lists every command the interface may call. Each entry pairs the command's name with the record
 * its arguments are read into, the thread it runs on and its handler. The third argument is set
 * only for background commands and holds their failure text. Pickers, file checks, imports,
 * previews, frame extraction, peaks, history retries, update checks and both quit commands run in
 * the background. NoRequest entries take no arguments. set_settings reads a SettingsPatch rather
 * than a contract record.
 */
#include "corvel/app/commands.h"

namespace corvel::commands {

using app::command;
using app::NoRequest;
using app::Runs;
namespace c = contract;

// A new vector is built on each call. Each handler's parameters must fit its request type:
// NoRequest handlers start with ShellState&, as get_app_state does, while the others take the
// request first.
std::vector<app::Command> table() {
  constexpr auto main = Runs::MainThread;
  constexpr auto background = Runs::Background;
  // The failure text shared by the background commands that handle media files.
  constexpr std::string_view media = "media task failed";
  constexpr std::string_view quit = "quit cleanup failed";
  return {
      command<NoRequest>("get_app_state", main, {}, get_app_state),
      command<c::ModuleRequest>("pick_file", background, "file picker failed", pick_file),
      command<NoRequest>("pick_folder", background, "folder picker failed", pick_folder),
      command<c::CheckFileRequest>("check_file", background, media, check_file),
      command<c::ImportRequest>("request_import", background, media, request_import),
      command<c::ResolveImportRequest>("resolve_import", background, media, resolve_import),
      command<c::FileIdRequest>("get_file_info", main, {}, get_file_info),
      command<c::ModuleRequest>("get_features", main, {}, get_features),
      command<c::SetFeatureRequest>("set_feature", main, {}, set_feature),
      command<c::PreviewRequest>("generate_preview", background, media, generate_preview),
      command<c::ModuleRequest>("get_export_defaults", main, {}, get_export_defaults),
      command<c::ExportRequest>("export_file", main, {}, export_file),
      command<c::JobIdRequest>("cancel_job", main, {}, cancel_job),
      command<c::FrameRequest>("extract_video_frame", background, "frame extraction failed",
                               extract_video_frame),
      command<c::AudioPeaksRequest>("get_audio_peaks", background, media, get_audio_peaks),
      command<c::SetTrimPauseRequest>("set_trim_pause", main, {}, set_trim_pause),
      command<NoRequest>("list_models", main, {}, list_models),
      command<c::ModelRequest>("download_model", main, {}, download_model),
      command<NoRequest>("download_all_models", main, {}, download_all_models),
      command<c::ModuleRequest>("list_history", main, {}, list_history),
      command<c::IdRequest>("remove_history", main, {}, remove_history),
      command<NoRequest>("clear_history", main, {}, clear_history),
      command<c::HistoryOpenRequest>("open_history", main, {}, open_history),
      command<c::IdRequest>("retry_history", background, media, retry_history),
      command<NoRequest>("get_settings", main, {}, get_settings),
      command<SettingsPatch>("set_settings", main, {}, set_settings),
      command<NoRequest>("check_update", background, "update check failed", check_update),
      command<NoRequest>("get_update_state", main, {}, get_update_state),
      command<NoRequest>("open_update_download", main, {}, open_update_download),
      command<NoRequest>("quit_app", background, quit, quit_app),
      command<NoRequest>("open_logs_folder", main, {}, open_logs_folder),
      command<c::UrlRequest>("open_url", main, {}, open_url),
      command<c::QuitRequest>("request_quit", background, quit, request_quit),
  };
}

}  // namespace corvel::commands

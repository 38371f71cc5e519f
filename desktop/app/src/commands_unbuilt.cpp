// Commands whose bodies are not in the program yet: each answers an internal error naming itself.
// A body moves out of this file into its own when it is written.
#include "corvel/app/commands.h"

namespace corvel::commands {
namespace {
// Builds the refusal text from the command's name, for example "command not available:
// get_app_state".
AppError unbuilt(std::string_view name) {
  return AppError::internal("command not available: " + std::string(name));
}
}  // namespace

// Defines a command returning Result<answer> from the given parameter types. The parameters are
// left unnamed because the body never reads them, and #name turns the function's own name into the
// error text.
#define CORVEL_UNBUILT(answer, name, ...) \
  Result<answer> name(__VA_ARGS__) { return fail(unbuilt(#name)); }

// Each entry must use exactly the parameter types of the declaration it implements. Different
// types would declare a new overload, leaving the declared command undefined. The answer type is
// the value type inside Result, for example Null for commands that return nothing. Adding a
// command here needs only its answer type, name and parameter types on one line. Once its real
// body is written elsewhere, the entry must be removed so the function is not defined twice.
CORVEL_UNBUILT(contract::AppState, get_app_state, ShellState&)
CORVEL_UNBUILT(std::optional<std::string>, pick_file, const contract::ModuleRequest&, ShellState&, AppHandle&)
CORVEL_UNBUILT(std::optional<std::string>, pick_folder, ShellState&, AppHandle&)
CORVEL_UNBUILT(contract::FileInfo, check_file, const contract::CheckFileRequest&, ShellState&, AppHandle&)
CORVEL_UNBUILT(contract::ImportResult, request_import, const contract::ImportRequest&, ShellState&,
               AppHandle&)
CORVEL_UNBUILT(contract::ImportResult, resolve_import, const contract::ResolveImportRequest&, ShellState&,
               AppHandle&)
CORVEL_UNBUILT(contract::FileInfo, get_file_info, const contract::FileIdRequest&, ShellState&)
CORVEL_UNBUILT(std::vector<contract::FeatureAvailability>, get_features, const contract::ModuleRequest&,
               ShellState&)
CORVEL_UNBUILT(contract::Workspace, set_feature, const contract::SetFeatureRequest&, ShellState&, AppHandle&)
CORVEL_UNBUILT(contract::JobStartResult, generate_preview, const contract::PreviewRequest&, ShellState&,
               AppHandle&)
CORVEL_UNBUILT(contract::ExportDefaults, get_export_defaults, const contract::ModuleRequest&, ShellState&)
CORVEL_UNBUILT(contract::JobStartResult, export_file, const contract::ExportRequest&, ShellState&, AppHandle&)
CORVEL_UNBUILT(contract::CancelResult, cancel_job, const contract::JobIdRequest&, ShellState&)
CORVEL_UNBUILT(contract::VideoFrame, extract_video_frame, const contract::FrameRequest&, ShellState&,
               AppHandle&)
CORVEL_UNBUILT(contract::AudioPeaksResponse, get_audio_peaks, const contract::AudioPeaksRequest&, ShellState&,
               AppHandle&)
CORVEL_UNBUILT(contract::Workspace, set_trim_pause, const contract::SetTrimPauseRequest&, ShellState&,
               AppHandle&)
CORVEL_UNBUILT(std::vector<contract::ModelInfo>, list_models, ShellState&)
CORVEL_UNBUILT(contract::DownloadStartResult, download_model, const contract::ModelRequest&, ShellState&,
               AppHandle&)
CORVEL_UNBUILT(contract::DownloadStartResult, download_all_models, ShellState&, AppHandle&)
CORVEL_UNBUILT(history::HistoryList, list_history, const contract::ModuleRequest&, ShellState&)
CORVEL_UNBUILT(Null, remove_history, const contract::IdRequest&, ShellState&, AppHandle&)
CORVEL_UNBUILT(Null, clear_history, ShellState&, AppHandle&)
CORVEL_UNBUILT(Null, open_history, const contract::HistoryOpenRequest&, ShellState&, AppHandle&)
CORVEL_UNBUILT(contract::ImportResult, retry_history, const contract::IdRequest&, ShellState&, AppHandle&)
CORVEL_UNBUILT(Settings, get_settings, ShellState&)
CORVEL_UNBUILT(Settings, set_settings, const SettingsPatch&, ShellState&, AppHandle&)
CORVEL_UNBUILT(update::UpdateInfo, check_update, ShellState&, AppHandle&)
CORVEL_UNBUILT(std::optional<update::UpdateRequired>, get_update_state, ShellState&)
CORVEL_UNBUILT(Null, open_update_download, ShellState&, AppHandle&)
CORVEL_UNBUILT(Null, quit_app, ShellState&, AppHandle&)
CORVEL_UNBUILT(Null, open_logs_folder, ShellState&, AppHandle&)
CORVEL_UNBUILT(Null, open_url, const contract::UrlRequest&, ShellState&, AppHandle&)
CORVEL_UNBUILT(contract::QuitResult, request_quit, const contract::QuitRequest&, ShellState&, AppHandle&)

#undef CORVEL_UNBUILT

}  // namespace corvel::commands

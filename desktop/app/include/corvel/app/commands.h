// The command bodies the interface calls, one function per command, and the helpers they share. The
// dispatcher's table (commands::table) says which run on the main thread and which on the blocking
// pool. A body takes its request record (if the command has one), the shared state and, when it emits
// events or calls the system, the application handle; it answers its record or an AppError.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvel/app/dispatcher.h"
#include "corvel/app/records.h"
#include "corvel/app/requests.h"
#include "corvel/app/shell_state.h"
#include "corvel/app/transport.h"
#include "corvel/history.h"
#include "corvel/settings.h"
#include "corvel/update.h"

namespace corvel::commands {

using app::AppHandle;
using app::ShellState;
using Null = std::nullptr_t;

// The 33 commands, each with the way it runs and, for background ones, its task failure text.
std::vector<app::Command> table();

// ---- Shared helpers -------------------------------------------------------------------------------

// {"accepted":false,"message":"Another job is running."}
contract::JobStartResult busy();
// The image studio's record, built under its lock.
contract::Workspace image_ws(const std::shared_ptr<AppCore>& core);
// The audio studio's record, built under its lock.
contract::Workspace audio_ws(const std::shared_ptr<AppCore>& core);
// The image variant of FileInfo for the open image.
contract::FileInfo map_file(const workspace::OpenImage& image);
// The model list as interface records ("model serialization" / "model contract" when it cannot be).
Result<std::vector<contract::ModelInfo>> model_list(const ShellState& state);

// ---- Application state, files and imports -----------------------------------------------------------

Result<contract::AppState> get_app_state(ShellState& state);
Result<std::optional<std::string>> pick_file(const contract::ModuleRequest& request, ShellState& state,
                                             AppHandle& app);
Result<std::optional<std::string>> pick_folder(ShellState& state, AppHandle& app);
Result<contract::FileInfo> check_file(const contract::CheckFileRequest& request, ShellState& state,
                                      AppHandle& app);
Result<contract::ImportResult> request_import(const contract::ImportRequest& request, ShellState& state,
                                              AppHandle& app);
Result<contract::ImportResult> resolve_import(const contract::ResolveImportRequest& request,
                                              ShellState& state, AppHandle& app);
Result<contract::FileInfo> get_file_info(const contract::FileIdRequest& request, ShellState& state);

// ---- Features, previews and exports -----------------------------------------------------------------

Result<std::vector<contract::FeatureAvailability>> get_features(const contract::ModuleRequest& request,
                                                                ShellState& state);
Result<contract::Workspace> set_feature(const contract::SetFeatureRequest& request, ShellState& state,
                                        AppHandle& app);
Result<contract::JobStartResult> generate_preview(const contract::PreviewRequest& request, ShellState& state,
                                                  AppHandle& app);
Result<contract::ExportDefaults> get_export_defaults(const contract::ModuleRequest& request,
                                                     ShellState& state);
Result<contract::JobStartResult> export_file(const contract::ExportRequest& request, ShellState& state,
                                             AppHandle& app);
Result<contract::CancelResult> cancel_job(const contract::JobIdRequest& request, ShellState& state);
Result<contract::VideoFrame> extract_video_frame(const contract::FrameRequest& request, ShellState& state,
                                                 AppHandle& app);
Result<contract::AudioPeaksResponse> get_audio_peaks(const contract::AudioPeaksRequest& request,
                                                     ShellState& state, AppHandle& app);
Result<contract::Workspace> set_trim_pause(const contract::SetTrimPauseRequest& request, ShellState& state,
                                           AppHandle& app);

// ---- Models, history, settings, updates, system, quitting -------------------------------------------

Result<std::vector<contract::ModelInfo>> list_models(ShellState& state);
Result<contract::DownloadStartResult> download_model(const contract::ModelRequest& request, ShellState& state,
                                                     AppHandle& app);
Result<contract::DownloadStartResult> download_all_models(ShellState& state, AppHandle& app);
Result<history::HistoryList> list_history(const contract::ModuleRequest& request, ShellState& state);
Result<Null> remove_history(const contract::IdRequest& request, ShellState& state, AppHandle& app);
Result<Null> clear_history(ShellState& state, AppHandle& app);
Result<Null> open_history(const contract::HistoryOpenRequest& request, ShellState& state, AppHandle& app);
Result<contract::ImportResult> retry_history(const contract::IdRequest& request, ShellState& state,
                                             AppHandle& app);
Result<Settings> get_settings(ShellState& state);
Result<Settings> set_settings(const SettingsPatch& patch, ShellState& state, AppHandle& app);
Result<update::UpdateInfo> check_update(ShellState& state, AppHandle& app);
Result<std::optional<update::UpdateRequired>> get_update_state(ShellState& state);
Result<Null> open_update_download(ShellState& state, AppHandle& app);
Result<Null> quit_app(ShellState& state, AppHandle& app);
Result<Null> open_logs_folder(ShellState& state, AppHandle& app);
Result<Null> open_url(const contract::UrlRequest& request, ShellState& state, AppHandle& app);
Result<contract::QuitResult> request_quit(const contract::QuitRequest& request, ShellState& state,
                                          AppHandle& app);

}  // namespace corvel::commands

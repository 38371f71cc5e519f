// The commands that are not about one studio's file: the application's state, models and downloads,
// settings, the export history, update checks and handing a link, an export or the logs folder to
// the system.
#include "corvel/app/command_support.h"
#include "corvel/app/job_events.h"
#include "corvel/app/mapping.h"
#include "corvel/logging.h"

namespace corvel::commands {
namespace {

namespace ev = contract::events;

// Starts a model download job for the given ids once the update gate allows jobs. The hook holds
// shared pointers to the handle and the model manager, so both outlive the command while it
// re-sends the model list. NothingToDownload answers at once with the current list. Refused
// answers with the same not-accepted result as any busy job. Started wraps the outcome's first
// value in JobStartResult::started.
Result<contract::DownloadStartResult> start_download(ShellState& state, AppHandle& app,
                                                     std::vector<std::string> ids) {
  // Returned before the manager is asked, so a refused gate starts nothing.
  if (auto allowed = state.update_gate.ensure_jobs_allowed(); !allowed)
    return fail(std::move(allowed.error()));
  // Runs on the job's worker after every finished model and at the job's end.
  auto hook = [app = app.shared_from_this(), models = state.models] {
    app->emit(ev::kModelsChanged, app::answer_json(models->list()));
  };
  auto outcome = models::ModelManager::start(state.models, std::move(ids), state.runner,
                                             app::job_events(app.shared_from_this()), std::move(hook));
  if (!outcome) return fail(std::move(outcome.error()));
  using Kind = models::ModelManager::StartOutcome::Kind;
  switch (outcome->kind) {
    case Kind::NothingToDownload: {
      auto list = model_list(state);
      if (!list) return fail(std::move(list.error()));
      return contract::DownloadStartResult{std::move(*list)};
    }
    case Kind::Refused:
      return contract::DownloadStartResult{busy()};
    case Kind::Started:
      break;
  }
  return contract::DownloadStartResult{contract::JobStartResult::started(std::move(*outcome->first))};
}

// The system's own reason stays in the log; the user gets the internal error, whose id leads there.
Result<Null> opened(std::expected<void, std::string> done, std::string_view failure) {
  if (!done) {
    logging::log(logging::Level::Warn, logging::kStudio, "the desktop did not open it",
                 {logging::text("failure", failure), logging::text("reason", done.error())});
    return fail(AppError::internal(std::string(failure)));
  }
  return nullptr;
}

// Opens a download page or another site link; only https links on the product's site are opened, in
// the form the URL parser writes them back.
Result<Null> open_site_link(AppHandle& app, std::string_view url) {
  // site_link gives back the link in its written-back form, or none. For none, the system is never
  // asked.
  const auto link = update::site_link(url);
  if (!link) return fail(AppError::internal("Unsupported URL."));
  return opened(app.system().open_url(*link), "could not open URL");
}

}  // namespace

Result<contract::AppState> get_app_state(ShellState& state) {
  contract::AppState out;
  // The image and audio studios are each mapped under their own lock, taken and released in turn.
  out.workspaces.image = image_ws(state.core);
  out.workspaces.video = video_ws(*state.core);
  out.workspaces.audio = audio_ws(state.core);
  // The settings guard lives until the return, so the settings stay locked through the model
  // listing below.
  auto settings = state.settings.lock();
  out.settings = *settings;
  auto models = model_list(state);
  if (!models) return fail(std::move(models.error()));
  out.models = std::move(*models);
  out.job = state.runner.active();
  out.hardware_error = state.core->hardware_error();
  out.version = std::string(update::kRunningVersion);
  return out;
}

Result<std::vector<contract::ModelInfo>> list_models(ShellState& state) { return model_list(state); }

Result<contract::DownloadStartResult> download_model(const contract::ModelRequest& request, ShellState& state,
                                                     AppHandle& app) {
  return start_download(state, app, {std::string(contract::to_string(request.model_id))});
}

Result<contract::DownloadStartResult> download_all_models(ShellState& state, AppHandle& app) {
  std::vector<std::string> ids;
  // Every manifest entry is requested, whether downloaded or not. start_download answers with the
  // plain model list when the manager reports nothing to download.
  for (const auto& entry : state.models->manifest().models) ids.push_back(entry.id);
  return start_download(state, app, std::move(ids));
}

Result<Settings> get_settings(ShellState& state) { return *state.settings.lock(); }

// The patched settings are written to disk first and only then replace the shared copy, all under
// the settings lock, so a failed save leaves the stored settings untouched. The event is sent
// after the lock is released. If it cannot be queued, the command fails although the new settings
// are already saved.
Result<Settings> set_settings(const SettingsPatch& patch, ShellState& state, AppHandle& app) {
  Settings current;
  {
    auto settings = state.settings.lock();
    Settings patched = settings->patched(patch);
    if (auto saved = patched.save(state.paths.settings()); !saved) return fail(std::move(saved.error()));
    *settings = patched;
    current = std::move(patched);
  }
  if (!app.emit(ev::kSettingsChanged, current.to_wire_json())) {
    return fail(AppError::internal("settings event failed"));
  }
  return current;
}

Result<history::HistoryList> list_history(const contract::ModuleRequest& request, ShellState& state) {
  return state.core->history.list(request.module, state.runner.active());
}

Result<Null> remove_history(const contract::IdRequest& request, ShellState& state, AppHandle& app) {
  // removed holds the studio of the deleted entry, which names the history-changed event. A failed
  // emission here is ignored.
  auto removed = state.core->history.remove(request.id);
  if (!removed) return fail(std::move(removed.error()));
  app.emit(ev::kHistoryChanged, contract::HistoryChanged{*removed}.to_json());
  return nullptr;
}

Result<Null> clear_history(ShellState& state, AppHandle& app) {
  if (auto cleared = state.core->history.clear(); !cleared) return fail(std::move(cleared.error()));
  // Clearing touches every studio's history, so one event goes out per studio.
  for (Module studio : {Module::Image, Module::Video, Module::Audio}) {
    app.emit(ev::kHistoryChanged, contract::HistoryChanged{studio}.to_json());
  }
  return nullptr;
}

Result<Null> open_history(const contract::HistoryOpenRequest& request, ShellState& state, AppHandle& app) {
  auto entry = state.core->history.get(request.id);
  if (!entry) return fail(std::move(entry.error()));
  const std::filesystem::path file(entry->export_path);
  std::error_code ec;
  // An entry whose export is gone or is not a regular file is reported as CorruptFile. The
  // error_code overload keeps the check from throwing.
  if (!std::filesystem::is_regular_file(file, ec)) return fail(AppError::make(ErrorCode::CorruptFile));
  auto done = request.target == contract::HistoryTarget::Folder ? app.system().reveal_path(file)
                                                                : app.system().open_path(file);
  return opened(std::move(done), "could not open export");
}

// Only an answered check changes anything stored. A differing forced value is saved into settings;
// the gate is cleared when nothing is forced. Otherwise the update-required payload goes to the
// gate, together with whether a job was running and a function to look again. The update-required
// event is sent only when the gate reports an active requirement. An available update is announced
// on its own unless it is itself required.
void apply_update_check(ShellState& state, const AppHandle& app, const update::UpdateInfo& info,
                        const update::CheckOutcome& outcome) {
  // Taken before the settings are touched, so the gate hears whether a job was running when
  // applying began.
  const bool job_running = state.runner.active().has_value();
  if (outcome.answered) {
    {
      auto settings = state.settings.lock();
      if (settings->forced_update != outcome.forced) {
        Settings changed = settings->with_forced_update(outcome.forced);
        // The gate below is what blocks jobs; a settings file that cannot be written only loses the
        // record for the next start, which the next check writes again.
        (void)changed.save(state.paths.settings());
        *settings = std::move(changed);
      }
    }
    if (!outcome.forced) {
      state.update_gate.clear();
    } else {
      const auto update = update::update_required_payload(update::kRunningVersion, *outcome.forced);
      // A copy of the runner handle lets the recheck lambda ask about jobs without holding a
      // reference to the state.
      const JobRunner runner = state.runner;
      if (auto active = state.update_gate.apply_with_job_recheck(
              update, job_running, [runner] { return runner.active().has_value(); })) {
        app.emit(ev::kUpdateRequired, active->to_json());
      }
    }
  }
  if (info.available && !info.required) app.emit(ev::kUpdateAvailable, info.to_json());
}

Result<update::UpdateInfo> check_update(ShellState& state, AppHandle& app) {
  // The client and base address are copied out of the shared state before the network call.
  const http::HttpClient api = state.api_client;
  const std::string base = state.config.api_base;
  update::CheckOutcome outcome =
      update::check_silent(api, base, update::kRunningVersion, update::Platform::MacOS);
  apply_update_check(state, app, outcome.info, outcome);
  return outcome.info;
}

Result<std::optional<update::UpdateRequired>> get_update_state(ShellState& state) {
  return state.update_gate.active();
}

// Fails unless a forced update is active. Its url still passes the same site-link check as any
// other link.
Result<Null> open_update_download(ShellState& state, AppHandle& app) {
  const auto active = state.update_gate.active();
  if (!active) return fail(AppError::internal("no forced update"));
  return open_site_link(app, active->url);
}

Result<Null> open_url(const contract::UrlRequest& request, ShellState&, AppHandle& app) {
  return open_site_link(app, request.url);
}

Result<Null> open_logs_folder(ShellState& state, AppHandle& app) {
  return opened(app.system().open_path(std::filesystem::path(contract::path_text(state.paths.logs()))),
                "could not open logs folder");
}

}  // namespace corvel::commands

#include "corvel/shell/setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "corvel/app/command_support.h"
#include "corvel/app/mapping.h"
#include "corvel/app/records.h"
#include "corvel/file_io.h"
#include "corvel/logging.h"
#include "corvel/models.h"
#include "corvel/text.h"

namespace corvel::shell {
namespace {

// A job runs and the user has not confirmed quitting: ask, and refuse for now.
bool must_ask(const app::AppHandle& app) {
  if (!quit_needs_confirmation(app)) return false;
  app.emit(contract::events::kQuitRequested, contract::QuitResult::confirmation().to_json());
  return true;
}

}  // namespace

std::optional<InstanceLocks> take_instance_locks(const platform::AppDirs& dirs) {
  InstanceLocks locks;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const auto& folder : {dirs.cache, dirs.data}) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const auto path = folder / "instance.lock";
    platform::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // A folder that cannot hold the lock is left to setup, which reports what is wrong with it.
    if (!lock) continue;
    // Two locks on one file conflict even within this process: a folder named twice (the same path,
    // a link to it, a "..") is one folder, told by the lock file it holds.
    struct stat st {};
    if (::fstat(lock.get(), &st) == 0) {
      const std::pair identity{st.st_dev, st.st_ino};
      if (std::ranges::find(seen, identity) != seen.end()) continue;
      seen.push_back(identity);
    }
    if (file_io::lock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      // Only a lock held elsewhere means another copy; any other failure is a file system that does
      // not lock.
      if (errno == EWOULDBLOCK) return std::nullopt;
      locks.unlocked.push_back({folder, file_io::last_error()});
      continue;
    }
    locks.held.push_back(std::move(lock));
  }
  return locks;
}

void log_unlocked_folders(const InstanceLocks& locks) {
  for (const auto& [folder, error] : locks.unlocked) {
    logging::warn("instance lock unavailable; a second copy on this folder is not refused",
                  {logging::text("folder", folder.string()), logging::text("error", error.message())});
  }
}

bool quit_needs_confirmation(const app::AppHandle& app) {
  const auto state = app.state();
  return state && !state->quit_confirmed.load(std::memory_order_acquire) && state->runner.active();
}

std::expected<std::shared_ptr<app::ShellState>, std::string> run_setup(app::AppHandle& app,
                                                                       const platform::EnvLookup& env) {
  auto dirs = platform::app_dirs(env);
  if (!dirs) return std::unexpected(dirs.error());
  AppPaths paths(dirs->data, dirs->cache, dirs->logs);
  if (const auto ready = paths.initialize(); !ready)
    return std::unexpected("the application folders cannot be prepared: " + ready.error().message());

  auto config = Config::from_lookup(env);
  if (!config) return std::unexpected(config.error().what());

  auto log_guard = logging::init(paths.logs());
  if (!log_guard) return std::unexpected("the log cannot be started: " + log_guard.error().message());

  http::HttpClient api_client = http::HttpClient::default_client().for_api(config->api_base);

  Settings settings = Settings::load(paths.settings());
  auto launch = update::launch_forced_update(settings.forced_update, update::kRunningVersion);
  if (launch.drop_record) {
    settings = settings.with_forced_update(std::nullopt);
    // Not saved: the record stays removed in memory and the next start removes it again.
    (void)settings.save(paths.settings());
  }
  update::UpdateGate gate(launch.update);

  auto core = app::init_core(paths, *config, gate);
  if (!core) return std::unexpected(core.error().message);

  auto models = std::make_shared<models::ModelManager>(
      models::Manifest::bundled(), config->models_directory(paths.data()), *config,
      http::HttpClient::default_client(), models::kRetryDelays);
  if (auto cleaned = models->cleanup_unlisted(); !cleaned) return std::unexpected(cleaned.error().message);

  auto state =
      std::make_shared<app::ShellState>(paths, *config, JobRunner(), std::move(settings), std::move(*core),
                                        gate, std::move(api_client), std::move(models));
  state->log_guard.lock()->emplace(std::move(*log_guard));
  app.set_state(state);

  if (launch.update) app.emit(contract::events::kUpdateRequired, launch.update->to_json());
  return state;
}

void run_update_check(const app::AppHandle& app, const http::HttpClient& api, const std::string& api_base) {
  const auto outcome = update::check_silent(api, api_base, update::kRunningVersion, update::Platform::MacOS);
  if (const auto state = app.state()) commands::apply_update_check(*state, app, outcome.info, outcome);
}

void start_update_check(const std::shared_ptr<app::AppHandle>& app) {
  const auto state = app->state();
  if (!state) return;
  try {
    // Not joined: the program leaves through _exit, and the thread's handle keeps what it uses alive.
    std::thread([app, api = state->api_client, base = state->config.api_base] {
      run_update_check(*app, api, base);
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

bool close_requested(const app::AppHandle& app) { return !must_ask(app); }

bool exit_requested(const app::AppHandle& app) {
  if (must_ask(app)) return false;
  if (const auto state = app.state(); state && !state->paths.clear_temp()) {
    std::fputs("E_INTERNAL: temporary file cleanup failed\n", stderr);
  }
  return true;
}

void files_dropped(const app::AppHandle& app, const std::vector<std::string>& paths) {
  contract::DroppedFiles dropped;
  for (const auto& path : paths) dropped.paths.push_back(text::utf8_lossy(path));
  if (paths.size() > 1) dropped.notice = "Corvel Studio opens one file at a time.";
  app.emit(contract::events::kFilesDropped, dropped.to_json());
}

}  // namespace corvel::shell

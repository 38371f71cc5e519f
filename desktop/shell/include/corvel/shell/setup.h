// The program's start-up work that needs no window system: the setup step that builds the shared
// state once the window exists, and the window's close, exit and drop handlers over it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvel/app/shell_state.h"
#include "corvel/app/transport.h"
#include "corvel/platform/unique_fd.h"
#include "corvel/platform/user_dirs.h"

namespace corvel::shell {

// One copy of the program per set of folders: a lock on "instance.lock" in the cache folder guards the
// working files that setup empties, and one in the data folder guards the history, settings and
// models, which two copies with different cache folders would otherwise both rewrite. A folder that
// plays both roles (however it is spelt) is locked once. A file system that cannot lock at all (some
// network and FUSE mounts) does not keep the program from starting: that folder goes unguarded and is
// listed in `unlocked`, with the reason.
struct InstanceLocks {
  struct Unlocked {
    std::filesystem::path folder;
    std::error_code error;
  };
  std::vector<platform::UniqueFd> held;  // the locks last as long as these descriptors
  std::vector<Unlocked> unlocked;
};

// Empty when another copy holds either lock.
std::optional<InstanceLocks> take_instance_locks(const platform::AppDirs& dirs);

// One warning in the log for each folder the program runs in without its lock.
void log_unlocked_folders(const InstanceLocks& locks);

// Resolves and prepares the folders (the temp folder emptied), reads the configuration, starts the
// log, loads the settings, restores a stored required update, builds the engine and the model manager
// (stray model files deleted) and stores the shared state in `app`; announces a required update.
// Nothing is stored when a step fails; the error is the text the program stops with.
std::expected<std::shared_ptr<app::ShellState>, std::string> run_setup(app::AppHandle& app,
                                                                       const platform::EnvLookup& env);

// The start-up update check: asks the service once and applies its answer as "check_update" does
// (a stored or cleared required update, "update-required" or "update-available"). Without an answer
// nothing changes. Dropped when the shared state is not stored.
void run_update_check(const app::AppHandle& app, const http::HttpClient& api, const std::string& api_base);

// Runs that check once on a thread of its own, with the stored state's service API client and base.
void start_update_check(const std::shared_ptr<app::AppHandle>& app);

// Whether quitting now would cancel a running job: one runs and the quit is not confirmed yet. False
// before setup has stored the state.
bool quit_needs_confirmation(const app::AppHandle& app);

// A request to close the window: refused (false) while a job runs and the quit is not confirmed,
// and then "quit-requested" asks the user. Everything goes through before setup has stored the state.
bool close_requested(const app::AppHandle& app);

// A request to end the program: refused like a close; when it goes on, the temp folder is emptied
// (a failure is reported on standard error and does not stop the exit).
bool exit_requested(const app::AppHandle& app);

// Files dropped on the window become "files-dropped", with a notice when there is more than one.
void files_dropped(const app::AppHandle& app, const std::vector<std::string>& paths);

}  // namespace corvel::shell

// The one shared state of the application: built once by the shell's setup step, kept until the
// process ends, reached by every command. No command replaces a field; changes go through the fields'
// own locks and atomics.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "corvel/app/playback_scope.h"
#include "corvel/app_core.h"
#include "corvel/config.h"
#include "corvel/http.h"
#include "corvel/jobs.h"
#include "corvel/logging.h"
#include "corvel/model_manager.h"
#include "corvel/paths.h"
#include "corvel/settings.h"
#include "corvel/update.h"
#include "corvel/workspace.h"

namespace corvel::app {

struct ShellState {
  ShellState(AppPaths paths, Config config, JobRunner runner, Settings settings,
             std::shared_ptr<AppCore> core, update::UpdateGate update_gate, http::HttpClient api_client,
             std::shared_ptr<models::ModelManager> models);
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;

  AppPaths paths;
  Config config;
  JobRunner runner;  // shared handle: a started job keeps a copy
  workspace::Locked<Settings> settings;
  std::shared_ptr<AppCore> core;
  update::UpdateGate update_gate;
  PlaybackAssetScope playback_scope;
  http::HttpClient api_client;  // bound to the service API
  workspace::Locked<std::optional<logging::WriterGuard>> log_guard;
  std::shared_ptr<models::ModelManager> models;
  std::atomic<bool> quit_confirmed{false};
};

}  // namespace corvel::app

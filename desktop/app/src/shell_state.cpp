/*
 * Builds the shell's shared state by moving each constructor argument into its member; core and
 * models are shared pointers, so other holders may keep the same objects.
 */
#include "corvel/app/shell_state.h"

namespace corvel::app {

ShellState::ShellState(AppPaths paths, Config config, JobRunner runner, Settings settings,
                       std::shared_ptr<AppCore> core, update::UpdateGate update_gate,
                       http::HttpClient api_client, std::shared_ptr<models::ModelManager> models)
    : paths(std::move(paths)),
      config(std::move(config)),
      runner(std::move(runner)),
      settings(std::move(settings)),
      core(std::move(core)),
      update_gate(std::move(update_gate)),
      api_client(std::move(api_client)),
      models(std::move(models)) {}

}  // namespace corvel::app

// Quitting: while a job runs the user is asked first; a confirmed quit cancels the job, waits until it
// has ended (its partial files and child processes gone with it), empties the temp folder and only then
// asks the application to exit. A file being opened is no job and is not waited for: the program ends
// at once, a recording's decode with it (its ffmpeg is killed as the program ends, by the death signal
// armed when it started), and emptying the temp folder takes its working files.
#include <chrono>

#include "corvel/app/commands.h"

namespace corvel::commands {
namespace {

constexpr auto kCancelRound = std::chrono::milliseconds(100);

}  // namespace

Result<contract::QuitResult> request_quit(const contract::QuitRequest& request, ShellState& state,
                                          AppHandle& app) {
  if (state.runner.active() && !request.confirmed) {
    return contract::QuitResult::confirmation();
  }
  // Every job ends soon after its cancel flag is set; asking again each round also stops a job that
  // started after the first request.
  state.runner.cancel_active();
  while (!state.runner.wait_idle(kCancelRound)) state.runner.cancel_active();
  if (auto cleared = state.paths.clear_temp(); !cleared) {
    return fail(AppError::internal("temporary file cleanup failed"));
  }
  state.quit_confirmed.store(true);
  app.system().exit(0);
  return contract::QuitResult{false, std::nullopt, true};
}

Result<Null> quit_app(ShellState& state, AppHandle& app) {
  auto quit = request_quit(contract::QuitRequest{true}, state, app);
  if (!quit) return fail(std::move(quit.error()));
  return nullptr;
}

}  // namespace corvel::commands

// The command layer over a whole engine for tests and the command tool: the engine with stand-in
// models in its own folders, the shared state built from it as the shell builds it, a message queue
// to read answers and events from, and a desktop system without dialogs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/app/shell_state.h"
#include "corvel/app/transport.h"
#include "support/engine_support.h"

namespace corvel::test {

// Every dialog is cancelled; the opener's and the asset scope's calls are recorded and succeed.
class HeadlessSystem : public app::SystemServices {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
      std::string_view filter_name, const std::vector<std::string>& extensions) override;
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder() override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> allow_asset(const std::filesystem::path& path) override;
  void exit(int status) override;

  // "open <path>", "reveal <path>", "url <url>", "allow <path>", "exit <status>"
  std::vector<std::string> calls() const;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct TestApp {
  std::unique_ptr<TestEngine> engine;
  std::shared_ptr<app::MessageQueue> queue = std::make_shared<app::MessageQueue>();
  std::shared_ptr<HeadlessSystem> system = std::make_shared<HeadlessSystem>();
  std::shared_ptr<app::AppHandle> handle;
  std::shared_ptr<app::ShellState> state;  // also stored in `handle`
};

// A ready application; `store_state` false leaves the handle without shared state, as before the
// shell's setup step.
std::unique_ptr<TestApp> make_app(bool models_installed = true,
                                  update::UpdateGate gate = update::UpdateGate(), bool store_state = true);

// The names of the events among the messages, in order; an answer shows as "answer".
std::vector<std::string> message_names(const std::vector<app::Outgoing>& messages);
// Waits until the queue holds an event of this name (fails the test after 60 s).
void wait_for_event(app::MessageQueue& queue, std::string_view name);
// Waits until the queue holds the answer to `call` (fails the test after 60 s).
void wait_for_answer(app::MessageQueue& queue, app::CallId call);

}  // namespace corvel::test

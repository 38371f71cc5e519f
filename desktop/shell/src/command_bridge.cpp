// The window's back end over the command layer: page calls go to the dispatcher, the command layer's
// one queue of answers and events is drained on the main loop, and the close, exit and drop handlers
// run over the shared state.
#include "corvel/app/dispatcher.h"
#include "corvel/platform/user_dirs.h"
#include "corvel/shell/setup.h"
#include "corvel/shell/shell.h"

namespace corvel::shell {
namespace {

class CommandBridge final : public Backend {
 public:
  CommandBridge(Shell& shell, std::shared_ptr<app::AppHandle> app)
      : shell_(shell), app_(std::move(app)), dispatcher_(app_) {}

  bool dispatch(const std::string& name, const std::string& args_json, CallId call) override {
    auto args = app::Json::parse(args_json, nullptr, false);
    if (args.is_discarded()) args = app::Json::object();
    return dispatcher_.dispatch(name, args, call);
  }

  bool close_requested() override { return shell::close_requested(*app_); }
  bool exit_requested() override { return shell::exit_requested(*app_); }
  bool quit_needs_confirmation() override { return shell::quit_needs_confirmation(*app_); }
  void files_dropped(std::vector<std::string> paths) override { shell::files_dropped(*app_, paths); }

  void before_exit() override {
    // Dropping the guard writes every queued log line.
    if (const auto state = app_->state()) state->log_guard.lock()->reset();
  }

  // The quit command's answer belongs to no page call (call 0 is never one) and is dropped.
  void quit_confirmed() override { dispatcher_.dispatch("quit_app", app::Json::object(), 0); }

  // Main loop: sends everything queued so far, oldest first.
  void drain() {
    for (auto& message : app_->queue().drain()) {
      if (auto* reply = std::get_if<app::CommandReply>(&message)) {
        shell_.deliver_reply(reply->call, reply->ok, dump(reply->value));
      } else {
        auto& event = std::get<app::EventMessage>(message);
        shell_.deliver_event(event.name, dump(event.payload));
      }
    }
  }

 private:
  static std::string dump(const app::Json& value) {
    return value.dump(-1, ' ', false, app::Json::error_handler_t::replace);
  }

  Shell& shell_;
  std::shared_ptr<app::AppHandle> app_;
  app::Dispatcher dispatcher_;
};

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> connect_command_layer(Shell& shell) {
  auto queue = std::make_shared<app::MessageQueue>();
  auto app = std::make_shared<app::AppHandle>(queue, shell.system_services());
  auto bridge = std::make_unique<CommandBridge>(shell, app);
  // One wake per message; a drain sends everything queued by then, so later wakes find little.
  queue->set_wake([&shell, raw = bridge.get()] { shell.post([raw] { raw->drain(); }); });
  if (auto state = run_setup(*app, platform::process_env); !state) return std::unexpected(state.error());
  start_update_check(app);
  return bridge;
}

}  // namespace corvel::shell

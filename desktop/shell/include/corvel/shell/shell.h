// The program's window: a GTK application with one window whose web view shows the interface, the two
// schemes it loads from, the page's script interface, drops, the guarded close and the one exit path.
// This header is free of GTK so that the command layer's glue can include it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/app/transport.h"
#include "corvel/shell/app_config.h"
#include "corvel/shell/asset_rules.h"

namespace corvel::shell {

// Which page call an answer belongs to.
using CallId = uint64_t;

// What the window asks of the command layer once setup has built it. Every call is on the main thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the command `name` with its JSON argument object (text); its answer comes back later through
  // `Shell::deliver_reply` with `call`. Returns false, and answers nothing, when `name` is not a command.
  virtual bool dispatch(const std::string& name, const std::string& args_json, CallId call) = 0;
  // A request to close the window: false refuses it (the command layer then asks the user).
  virtual bool close_requested() = 0;
  // A request to end the program: false refuses it. When it goes on, the temp folder is emptied here.
  virtual bool exit_requested() = 0;
  // Local files were dropped on the window, in drop order.
  virtual void files_dropped(std::vector<std::string> paths) = 0;
  // The program ends now: last chance to write the log (nothing runs after this).
  virtual void before_exit() {}
  // Whether quitting now would cancel a running job, so the user is asked first (as a close is).
  virtual bool quit_needs_confirmation() = 0;
  // The user chose to quit outside the page (which could not ask) and, while a job ran, agreed to
  // cancel it: a running job is cancelled, the temp folder emptied and the program ends, as a
  // confirmed quit from the page does.
  virtual void quit_confirmed() {}
};

class Shell;

// The setup step: builds the back end once the window exists. An error text stops the program.
using SetupStep = std::function<std::expected<std::unique_ptr<Backend>, std::string>(Shell&)>;

struct ShellOptions {
  AppConfig config;
  // Test builds only: lets WebKit's WebDriver drive the window (see the end-to-end tests).
  bool automation = false;
};

class Shell {
 public:
  // Starts the application: a second launch raises the running window and returns 0 at once.
  // Otherwise runs until the program exits (which never returns here: see `request_exit`).
  static int run(ShellOptions options, SetupStep setup);

  // Thread-safe. Runs `work` on the main thread, in the order posted, after everything posted before.
  virtual void post(std::move_only_function<void()> work) = 0;
  // Main thread. Settles the page's call `call` with the answer's JSON (ok) or the error value's.
  virtual void deliver_reply(CallId call, bool ok, const std::string& json) = 0;
  // Main thread. Hands an event to the page's listeners.
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
  // Thread-safe. Asks the program to end with `status`: the back end may refuse (a job runs);
  // otherwise the temp folder is emptied, the log written and the process ends.
  virtual void request_exit(int status) = 0;
  // The local files the web view may load; the playback scope adds files to it.
  virtual app::AssetScope& asset_scope() = 0;
  // What commands ask of the desktop: dialogs, the opener, the asset scope and the exit. Thread-safe;
  // the dialogs and the opener run on the main thread while the calling thread waits.
  virtual std::shared_ptr<app::SystemServices> system_services() = 0;

 protected:
  ~Shell() = default;
};

// The setup step of the program: builds the command layer over the window (queue, dispatcher, shared
// state) and hands the window its back end.
std::expected<std::unique_ptr<Backend>, std::string> connect_command_layer(Shell& shell);

}  // namespace corvel::shell

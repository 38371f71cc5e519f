// The command layer's side of the link to the web view. Every command answer and every event goes
// into one first-in-first-out queue that the main loop drains and sends; nothing is sent to the page
// from a worker thread, and posting never waits, so a slow page cannot hold up a job. The order of
// the queue is the order the interface sees: a job's first "job-progress" is queued before the answer
// of the command that started it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel/errors.h"
#include "corvel/jobs_records.h"

namespace corvel::app {

using Json = nlohmann::ordered_json;

struct ShellState;

// Which call an answer belongs to: handed to the dispatcher with the call by the transport.
using CallId = uint64_t;

// The answer to one command call: the answer record, or the error value (an error record, or a plain
// string for a request that could not be read).
struct CommandReply {
  CallId call = 0;
  bool ok = true;
  Json value;
};

// One event for the page.
struct EventMessage {
  std::string name;
  Json payload;
};

using Outgoing = std::variant<CommandReply, EventMessage>;

// The queue towards the page. The desktop shell drains it on the main loop; tests and the command
// tool drain it themselves.
class MessageQueue {
 public:
  // Called (without the queue's lock) after every message that was queued, so the shell can wake its
  // main loop. Set it before the first message.
  void set_wake(std::function<void()> wake);

  // Any thread; never waits. False once the queue is closed (the page is gone): the message is lost.
  bool post(Outgoing message);
  // Everything queued so far, oldest first.
  std::vector<Outgoing> drain();
  // Waits until a queued message satisfies `done` (looked at under the lock, oldest first) or the
  // time-out has passed; true when one did. Messages stay queued.
  bool wait_for(const std::function<bool(const Outgoing&)>& done, std::chrono::milliseconds timeout);
  // Refuses every later message.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Outgoing> queue_;
  std::function<void()> wake_;
  bool closed_ = false;
};

// What commands ask of the desktop system: dialogs, the opener, the web view's asset scope and the
// process's exit. The desktop shell implements it; a failure is the shell's own text.
class SystemServices {
 public:
  virtual ~SystemServices() = default;

  // A file dialog for one file with one named filter of extensions, or for one folder; none when the
  // user cancels. Blocks the calling thread until the user answers.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
      std::string_view filter_name, const std::vector<std::string>& extensions) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder() = 0;
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> reveal_path(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Lets the web view load one more local file; nothing is ever taken back out.
  virtual std::expected<void, std::string> allow_asset(const std::filesystem::path& path) = 0;
  // Asks the application to exit with the status.
  virtual void exit(int status) = 0;
};

// The application handle every command and job event sink receives: the queue towards the page, the
// system's services and the shared state once the shell has stored it. Shared by every thread; always
// held by a shared pointer, so that a job's event sink can keep it (shared_from_this).
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  AppHandle(std::shared_ptr<MessageQueue> queue, std::shared_ptr<SystemServices> system);

  // Queues an event; false when it could not be queued.
  bool emit(std::string_view event, Json payload) const;
  // The same for commands that answer a failed emission as the internal error "event failed".
  Result<> emit_checked(std::string_view event, Json payload) const;
  // Queues a command's answer.
  void reply(CommandReply reply) const;

  // The shared state; none before the shell's setup step has stored it.
  std::shared_ptr<ShellState> state() const;
  // Stores the shared state (once, at the end of setup).
  void set_state(std::shared_ptr<ShellState> state);

  SystemServices& system() const { return *system_; }
  MessageQueue& queue() const { return *queue_; }

 private:
  std::shared_ptr<MessageQueue> queue_;
  std::shared_ptr<SystemServices> system_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<ShellState> state_;
};

}  // namespace corvel::app

// The one entry of every command call from the web view: a command name, one JSON argument object and
// the call's id. A main-thread command runs inside `dispatch` and has answered when it returns; a
// background command runs on a fixed pool of blocking threads, several at a time, and answers from
// there. Every answer goes into the application's message queue.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvel/app/contract.h"
#include "corvel/app/records.h"
#include "corvel/app/shell_state.h"
#include "corvel/app/transport.h"
#include "corvel/errors.h"
#include "corvel/settings.h"

namespace corvel::app {

enum class Runs { MainThread, Background };

// What a command hands to the page: its answer's JSON, or its error value.
using Outcome = std::expected<Json, Json>;

// The JSON of an answer: a record's own form, null for an answer of nothing or an absent value,
// a list as an array. Settings go out in their interface form.
template <typename T>
Json answer_json(const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, Settings>) {
    return value.to_wire_json();
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    return value ? answer_json(*value) : Json(nullptr);
  } else if constexpr (requires {
                         value.begin();
                         value.end();
                       }) {
    Json list = Json::array();
    for (const auto& item : value) list.push_back(answer_json(item));
    return list;
  } else {
    return value.to_json();
  }
}

// The interface's error record of an error.
Json error_value(AppError error);

// Reads the argument object of a command that takes a request: the record under "request". The
// refusal is the plain text "invalid args `request` for command <name>: <the reader's words>".
template <typename Request>
std::expected<Request, std::string> read_argument(const Json& args, std::string_view command) {
  auto refuse = [&](const std::string& why) {
    return std::unexpected("invalid args `request` for command " + std::string(command) + ": " + why);
  };
  auto it = args.is_object() ? args.find("request") : args.end();
  if (it == args.end()) return refuse("command " + std::string(command) + " missing required key request");
  if constexpr (std::is_same_v<Request, SettingsPatch>) {
    auto read = SettingsPatch::from_json(*it);
    if (!read) return refuse(read.error());
    return std::move(*read);
  } else {
    auto read = Request::read(*it);
    if (!read) return refuse(read.error());
    return std::move(*read);
  }
}

// One row of the command table.
struct Command {
  std::string_view name;
  Runs runs = Runs::MainThread;
  std::string_view failure;    // background: the error detail when the blocking work does not complete
  bool takes_request = false;  // reads "request" from the argument object
  // Reads the argument and runs the body, on the thread the dispatcher chose for it.
  std::function<Outcome(const Json& args, AppHandle& app)> run;
};

// Marks a command that takes no argument (whatever the object holds is ignored).
struct NoRequest {};

namespace detail {
template <typename T>
Outcome to_outcome(Result<T> result) {
  if (!result) return std::unexpected(error_value(std::move(result.error())));
  return answer_json(*result);
}
Outcome state_missing();
}  // namespace detail

// A table row over a command body. The body takes the request record (unless `Request` is
// NoRequest), then the shared state, then, when it emits events or calls the system, the application
// handle; it returns the answer record or an AppError.
template <typename Request, typename Body>
Command command(std::string_view name, Runs runs, std::string_view failure, Body body) {
  auto run = [name, body](const Json& args, AppHandle& app) -> Outcome {
    auto call = [&](auto&&... request) -> Outcome {
      std::shared_ptr<ShellState> state = app.state();
      if (!state) return detail::state_missing();
      if constexpr (std::is_invocable_v<Body&, decltype(request)..., ShellState&, AppHandle&>) {
        return detail::to_outcome(body(request..., *state, app));
      } else {
        return detail::to_outcome(body(request..., *state));
      }
    };
    if constexpr (std::is_same_v<Request, NoRequest>) {
      return call();
    } else {
      auto request = read_argument<Request>(args, name);
      if (!request) return std::unexpected(Json(std::move(request.error())));
      return call(static_cast<const Request&>(*request));
    }
  };
  return Command{name, runs, failure, !std::is_same_v<Request, NoRequest>, std::move(run)};
}

class BlockingPool;

class Dispatcher {
 public:
  static constexpr size_t kBlockingThreads = 8;

  // The program's 33 commands.
  explicit Dispatcher(std::shared_ptr<AppHandle> app, size_t blocking_threads = kBlockingThreads);
  // Another table (tests).
  Dispatcher(std::shared_ptr<AppHandle> app, std::vector<Command> table, size_t blocking_threads);
  // Stops the pool after the running bodies; a background call that had not started yet answers its
  // failure text.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False, and nothing is answered, for a name outside the table (matched exactly, letter case
  // included); the shell answers such a call itself.
  bool dispatch(std::string_view name, const Json& args, CallId call);

  const std::vector<Command>& table() const { return table_; }

 private:
  std::shared_ptr<AppHandle> app_;
  std::vector<Command> table_;
  std::unique_ptr<BlockingPool> pool_;
};

}  // namespace corvel::app

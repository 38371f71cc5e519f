// A conversation with the command layer as the page holds it: commands called by name with their JSON
// request through the real dispatcher over a whole engine, and every answer and event kept in the
// order the page would receive them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvel/app/dispatcher.h"
#include "support/app_support.h"

namespace corvel::test {

using app::ShellState;

struct Answer {
  bool ok = false;
  app::Json value;

  // The error record's technical detail; empty when there is none.
  std::string detail() const {
    return value.is_object() ? value.value("detail", std::string()) : std::string();
  }
};

// The request of "request_import" for a file the user chose or dropped.
inline app::Json chosen_file(std::string_view studio, const std::filesystem::path& path) {
  return {{"module", studio}, {"origin", "chosenFile"}, {"path", path.string()}};
}

class CommandSession {
 public:
  explicit CommandSession(std::unique_ptr<TestApp> app)
      : app_(std::move(app)), dispatcher_(app_->handle, 4) {}
  // Lets a job still running end before the engine goes.
  ~CommandSession() {
    app_->state->runner.cancel_active();
    app_->state->runner.wait_idle(std::chrono::seconds(20));
  }

  TestApp& app() { return *app_; }
  // The engine's own scratch folder, for the test's files.
  std::filesystem::path root() const { return app_->engine->root.path(); }
  ShellState& state() { return *app_->state; }

  // Calls the command with {"request": request} (or {} when `request` is null) and waits for its answer.
  Answer call(std::string_view name, app::Json request = nullptr) {
    app::Json args = app::Json::object();
    if (!request.is_null()) args["request"] = std::move(request);
    return call_args(name, args);
  }

  Answer call_args(std::string_view name, const app::Json& args) {
    const app::CallId id = ++next_call_;
    EXPECT_TRUE(dispatcher_.dispatch(name, args, id)) << name;
    wait_for_answer(*app_->queue, id);
    drain();
    for (const auto& m : log_) {
      if (const auto* r = std::get_if<app::CommandReply>(&m); r != nullptr && r->call == id) {
        return Answer{r->ok, r->value};
      }
    }
    ADD_FAILURE() << "no answer to " << name;
    return {};
  }

  // Starts a command without waiting; `answer_of` waits for it later.
  app::CallId start(std::string_view name, app::Json request = nullptr) {
    app::Json args = app::Json::object();
    if (!request.is_null()) args["request"] = std::move(request);
    const app::CallId id = ++next_call_;
    EXPECT_TRUE(dispatcher_.dispatch(name, args, id)) << name;
    return id;
  }
  Answer answer_of(app::CallId id) {
    for (int i = 0; i < 600; ++i) {
      drain();
      for (const auto& m : log_) {
        if (const auto* r = std::get_if<app::CommandReply>(&m); r != nullptr && r->call == id) {
          return Answer{r->ok, r->value};
        }
      }
      app_->queue->wait_for([](const app::Outgoing&) { return true; }, std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no answer to call " << id;
    return {};
  }

  // Waits for the next event of this name after the last one waited for; its payload.
  app::Json wait_event(std::string_view name) {
    for (int i = 0; i < 600; ++i) {
      drain();
      for (; cursor_ < log_.size(); ++cursor_) {
        if (const auto* e = std::get_if<app::EventMessage>(&log_[cursor_]); e != nullptr && e->name == name) {
          ++cursor_;
          return e->payload;
        }
      }
      app_->queue->wait_for([](const app::Outgoing&) { return true; }, std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no event " << name;
    return {};
  }

  // The names of everything received since `mark()` ("answer" for an answer), in order.
  void mark() {
    drain();
    mark_ = cursor_ = log_.size();
  }
  std::vector<std::string> since_mark() {
    drain();
    return message_names(
        std::vector<app::Outgoing>(log_.begin() + static_cast<ptrdiff_t>(mark_), log_.end()));
  }

 private:
  void drain() {
    for (auto& m : app_->queue->drain()) log_.push_back(std::move(m));
  }

  std::unique_ptr<TestApp> app_;
  app::Dispatcher dispatcher_;
  std::vector<app::Outgoing> log_;
  size_t cursor_ = 0;
  size_t mark_ = 0;
  app::CallId next_call_ = 0;
};

}  // namespace corvel::test

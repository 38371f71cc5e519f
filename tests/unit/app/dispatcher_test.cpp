// The dispatcher: the argument envelope and its plain-text refusals, the conversion of errors into the
// interface's error record, main-thread and background commands, and the command table itself.
#include "corvel/app/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvel/app/commands.h"
#include "support/app_support.h"
#include "support/log_lines.h"

namespace corvel::app {
namespace {

using commands::Null;
using contract::Json;

// The queue's answers by call, with their outcome.
std::optional<CommandReply> answer_to(MessageQueue& queue, CallId call, std::vector<Outgoing>& seen) {
  // Everything drained is kept in `seen` before searching, so an answer drained while waiting for
  // another call is still found later.
  for (auto& m : queue.drain()) seen.push_back(std::move(m));
  for (const auto& m : seen) {
    if (const auto* r = std::get_if<CommandReply>(&m); r != nullptr && r->call == call) return *r;
  }
  return std::nullopt;
}

// The queue is shared with the AppHandle, so the test reads exactly what the dispatcher posts.
// `engine` keeps the TestApp alive for as long as the handle uses its state.
struct Fixture {
  std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
  std::shared_ptr<AppHandle> app;
  std::vector<Outgoing> seen;

  // Without state, the handle has no shared state at all, which the refusal test below relies on.
  explicit Fixture(bool with_state = true) {
    app = std::make_shared<AppHandle>(queue, std::make_shared<test::HeadlessSystem>());
    if (with_state) {
      // The shared state of a real engine; the test commands below only need it to be there.
      engine = test::make_app();
      app->set_state(engine->state);
    }
  }
  // Answers already seen are checked first, because an earlier wait may have drained this one. If
  // the answer is still missing after waiting, the expectation fails and an empty reply is
  // returned.
  CommandReply wait(CallId call) {
    if (auto reply = answer_to(*queue, call, seen)) return *reply;
    test::wait_for_answer(*queue, call);
    auto reply = answer_to(*queue, call, seen);
    EXPECT_TRUE(reply);
    return reply.value_or(CommandReply{});
  }
  std::unique_ptr<test::TestApp> engine;
};

// A quality of 256 or more fails as an internal error with that detail. Any other request, 255 for
// example, gets the busy answer.
Result<contract::JobStartResult> export_body(const contract::ExportRequest& r, ShellState&, AppHandle&) {
  if (r.quality && *r.quality >= 256) return fail(AppError::internal("invalid image quality"));
  return commands::busy();
}

// Six commands, of which only request_import runs in the background, with "media task failed" as
// its failure text and its body supplied by the test. The tests that dispatch request_import pass
// a body.
std::vector<Command> test_table(std::function<Result<Null>(ShellState&)> background_body = {}) {
  return {
      command<contract::ExportRequest>("export_file", Runs::MainThread, {}, export_body),
      command<contract::ModuleRequest>(
          "get_features", Runs::MainThread, {},
          [](const contract::ModuleRequest&, ShellState&) -> Result<Null> { return nullptr; }),
      command<NoRequest>("get_settings", Runs::MainThread, {},
                         [](ShellState& s) -> Result<Settings> { return *s.settings.lock(); }),
      command<NoRequest>(
          "get_update_state", Runs::MainThread, {},
          [](ShellState&) -> Result<std::optional<update::UpdateRequired>> { return std::nullopt; }),
      command<NoRequest>("request_import", Runs::Background, "media task failed",
                         [background_body](ShellState& s) -> Result<Null> { return background_body(s); }),
      command<NoRequest>(
          "open_logs_folder", Runs::MainThread, {},
          [](ShellState&) -> Result<Null> { return fail(AppError::make(ErrorCode::WriteDenied)); }),
  };
}

TEST(CommandEnvelope, RefusalsArePlainTextsThatNameKeyCommandAndFault) {
  Fixture f;
  // The last argument is 1 here and 2 in the concurrency test, where two background calls must run
  // together.
  Dispatcher dispatcher(f.app, test_table(), 1);
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"export_file", "{}",
       "invalid args `request` for command export_file: command export_file missing required key request"},
      {"get_features", R"({"request":{"module":"sound"}})",
       "invalid args `request` for command get_features: unknown variant `sound`, expected one of `image`, "
       "`video`, `audio`"},
      {"get_features", R"({"request":{"module":5}})",
       "invalid args `request` for command get_features: invalid type"},
      {"export_file", R"({"request":{"module":"image","format":"png","name":"a","folder":"/o"}})",
       "invalid args `request` for command export_file: missing field `whiteBackground`"},
  };
  CallId call = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(dispatcher.dispatch(c.command, Json::parse(c.args), ++call));
    const CommandReply reply = f.wait(call);
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    // Each refusal must begin with the expected text: rfind(..., 0) == 0 tests for a prefix, so
    // anything after it is not checked.
    EXPECT_EQ(reply.value.get<std::string>().rfind(c.refusal, 0), 0u) << reply.value.get<std::string>();
  }
}

TEST(CommandEnvelope, AnswersAndErrorRecords) {
  Fixture f;
  Dispatcher dispatcher(f.app, test_table(), 1);
  // A command without an argument ignores whatever the object holds.
  ASSERT_TRUE(dispatcher.dispatch("get_settings", Json::parse(R"({"request":5})"), 1));
  CommandReply settings = f.wait(1);
  EXPECT_TRUE(settings.ok);
  EXPECT_EQ(settings.value["lastStudio"], "image");
  ASSERT_TRUE(dispatcher.dispatch("get_update_state", Json::object(), 2));
  EXPECT_TRUE(f.wait(2).value.is_null());

  // The key "extra" is ignored. Quality 256 reaches export_body, which fails internally, and the
  // record then offers "Open logs folder" and carries the detail.
  ASSERT_TRUE(dispatcher.dispatch(
      "export_file",
      Json::parse(R"({"request":{"module":"image","format":"png","quality":256,"name":"a","folder":"/o",)"
                  R"("whiteBackground":false},"extra":1})"),
      3));
  const CommandReply internal = f.wait(3);
  EXPECT_FALSE(internal.ok);
  EXPECT_EQ(internal.value["code"], "E_INTERNAL");
  EXPECT_EQ(internal.value["action"], "Open logs folder");
  EXPECT_EQ(internal.value["detail"], "invalid image quality");

  ASSERT_TRUE(dispatcher.dispatch("open_logs_folder", Json::object(), 4));
  const CommandReply denied = f.wait(4);
  // The keys are read in their stored order. A write-denied record holds code, message and action,
  // with no detail.
  std::vector<std::string> keys;
  for (const auto& [k, v] : denied.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "action"}));
  EXPECT_EQ(denied.value["code"], "E_WRITE_DENIED");
}

// The user reads only "E_INTERNAL-<id>": the log must lead from that id to the detail, for main-thread
// and background commands alike, once per call; other errors are the user's to act on and stay out.
TEST(CommandEnvelope, InternalErrorsAreLoggedWithTheirIdAndDetail) {
  Fixture f;
  test::LogLines log;
  // The background body fails internally, so both a main-thread and a background internal error
  // are produced.
  Dispatcher dispatcher(f.app, test_table([](ShellState&) -> Result<Null> {
                          return fail(AppError::internal("could not open logs folder"));
                        }),
                        1);
  ASSERT_TRUE(dispatcher.dispatch(
      "export_file",
      Json::parse(R"({"request":{"module":"image","format":"png","quality":256,"name":"a","folder":"/o",)"
                  R"("whiteBackground":false}})"),
      1));
  ASSERT_TRUE(dispatcher.dispatch("request_import", Json::object(), 2));
  ASSERT_TRUE(dispatcher.dispatch("open_logs_folder", Json::object(), 3));
  struct Case {
    CallId call;
    std::string_view command;
    std::string_view detail;
  };
  for (const Case c : {Case{1, "export_file", "invalid image quality"},
                       Case{2, "request_import", "could not open logs folder"}}) {
    const CommandReply reply = f.wait(c.call);
    const std::string message = reply.value["message"];
    // The id is the 36 characters that follow the 11-character "E_INTERNAL-".
    const std::string id = message.substr(message.find("E_INTERNAL-") + 11, 36);
    ASSERT_TRUE(is_uuid(id)) << message;
    const auto lines = log.containing(id);
    // Exactly one log line holds each id, so a failure is logged once per call.
    ASSERT_EQ(lines.size(), 1u) << c.command;
    EXPECT_NE(lines[0].find(R"(command failed command=")" + std::string(c.command) + R"(" id=")" + id +
                            R"(" detail=")" + std::string(c.detail) + "\""),
              std::string::npos)
        << lines[0];
  }
  EXPECT_EQ(f.wait(3).value["code"], "E_WRITE_DENIED");
  // Only the two internal errors are logged. The write-denied answer to call 3 adds no line.
  EXPECT_EQ(log.containing("command failed").size(), 2u);
}

TEST(CommandEnvelope, NamesOutsideTheTableAreNotHandled) {
  Fixture f;
  // This dispatcher is built without a test table. Names differing only in case or separator are
  // not handled, and nothing is queued for them.
  Dispatcher dispatcher(f.app, 1);
  for (std::string_view name : {"Export_File", "EXPORT_FILE", "export-file", "nope", ""}) {
    EXPECT_FALSE(dispatcher.dispatch(name, Json::object(), 1)) << name;
  }
  EXPECT_TRUE(f.queue->drain().empty());
}

TEST(CommandEnvelope, CallsBeforeTheSharedStateExistAreRefused) {
  // With no shared state set on the handle, even a main-thread read answers E_INTERNAL.
  Fixture f(/*with_state=*/false);
  Dispatcher dispatcher(f.app, test_table(), 1);
  ASSERT_TRUE(dispatcher.dispatch("get_settings", Json::object(), 1));
  const CommandReply reply = f.wait(1);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "E_INTERNAL");
}

TEST(CommandEnvelope, BackgroundBodyThatThrowsAnswersItsTaskFailureText) {
  Fixture f;
  // The thrown message "boom" stays out of the answer. Its detail is the command's failure text.
  Dispatcher dispatcher(f.app,
                        test_table([](ShellState&) -> Result<Null> { throw std::runtime_error("boom"); }), 1);
  ASSERT_TRUE(dispatcher.dispatch("request_import", Json::object(), 7));
  const CommandReply reply = f.wait(7);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "E_INTERNAL");
  EXPECT_EQ(reply.value["detail"], "media task failed");
}

TEST(CommandTable, HoldsTheWholeCommandSetWithHowEachRuns) {
  const auto table = commands::table();
  // All 33 commands are in the table. The 12 listed below run in the background, each with its own
  // failure text, and all the others run on the main thread.
  ASSERT_EQ(table.size(), 33u);
  std::map<std::string_view, std::string_view> background;
  for (const auto& c : table) {
    if (c.runs == Runs::Background) background[c.name] = c.failure;
  }
  const std::map<std::string_view, std::string_view> expected = {
      {"pick_file", "file picker failed"},
      {"pick_folder", "folder picker failed"},
      {"check_file", "media task failed"},
      {"request_import", "media task failed"},
      {"resolve_import", "media task failed"},
      {"generate_preview", "media task failed"},
      {"extract_video_frame", "frame extraction failed"},
      {"get_audio_peaks", "media task failed"},
      {"retry_history", "media task failed"},
      {"check_update", "update check failed"},
      {"quit_app", "quit cleanup failed"},
      {"request_quit", "quit cleanup failed"},
  };
  EXPECT_EQ(background, expected);
}

TEST(DispatcherConcurrency, TwoBackgroundCallsRunAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable both;
  int inside = 0;
  // Each body counts itself in and then waits for the other one under the same mutex. The wait_for
  // releases the lock, so the second call can enter.
  auto body = [&](ShellState&) -> Result<Null> {
    std::unique_lock lock(mutex);
    ++inside;
    both.notify_all();
    // Each call answers only once the other one is running too: serialised calls would time out.
    if (!both.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; })) {
      return fail(AppError::internal("calls ran one after the other"));
    }
    return nullptr;
  };
  Fixture f;
  // With two workers, both request_import calls can be inside their bodies at once, so both answer
  // ok.
  Dispatcher dispatcher(f.app, test_table(body), 2);
  ASSERT_TRUE(dispatcher.dispatch("request_import", Json::object(), 1));
  ASSERT_TRUE(dispatcher.dispatch("request_import", Json::object(), 2));
  const CommandReply first = f.wait(1);
  const CommandReply second = f.wait(2);
  EXPECT_TRUE(first.ok) << first.value.dump();
  EXPECT_TRUE(second.ok) << second.value.dump();
}

}  // namespace
}  // namespace corvel::app

/*
 * HeadlessSystem stands in for the desktop: every dialog comes back cancelled, and the opener,
 * asset and exit calls are recorded under a mutex and report success. make_app wires an engine, a
 * message queue and that system into an AppHandle, then builds the ShellState the same way the
 * shell does. The wait helpers block on the queue until a matching event or reply arrives, for at
 * most 60 seconds.
 */
#include "support/app_support.h"

#include <gtest/gtest.h>

#include "corvel/http.h"
#include "corvel/model_manager.h"

namespace corvel::test {

// A value holding nullopt means the user cancelled, not an error; the filter and extensions are
// ignored.
std::expected<std::optional<std::filesystem::path>, std::string> HeadlessSystem::pick_file(
    std::string_view, const std::vector<std::string>&) {
  return std::nullopt;
}
std::expected<std::optional<std::filesystem::path>, std::string> HeadlessSystem::pick_folder() {
  return std::nullopt;
}
std::expected<void, std::string> HeadlessSystem::open_path(const std::filesystem::path& path) {
  record("open " + path.string());
  return {};
}
std::expected<void, std::string> HeadlessSystem::reveal_path(const std::filesystem::path& path) {
  record("reveal " + path.string());
  return {};
}
std::expected<void, std::string> HeadlessSystem::open_url(std::string_view url) {
  record("url " + std::string(url));
  return {};
}
std::expected<void, std::string> HeadlessSystem::allow_asset(const std::filesystem::path& path) {
  record("allow " + path.string());
  return {};
}
void HeadlessSystem::exit(int status) { record("exit " + std::to_string(status)); }

// Returns a copy taken under the lock, so a test can read the calls while worker threads are still
// recording.
std::vector<std::string> HeadlessSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void HeadlessSystem::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::unique_ptr<TestApp> make_app(bool models_installed, update::UpdateGate gate, bool store_state) {
  auto t = std::make_unique<TestApp>();
  t->engine = make_engine(models_installed, gate);
  t->handle = std::make_shared<app::AppHandle>(t->queue, t->system);
  // When the core failed to build (make_engine has already failed the test), the app is returned
  // with `state` left null.
  if (!t->engine->core) return t;
  const auto& core = t->engine->core;
  Config config;
  auto models = std::make_shared<models::ModelManager>(
      core->manifest, core->models_dir, config, http::HttpClient::default_client(), models::kRetryDelays);
  t->state = std::make_shared<app::ShellState>(
      core->paths, config, t->engine->runner, Settings{}, core, gate,
      http::HttpClient::default_client().for_api("http://127.0.0.1:9"), std::move(models));
  // When `store_state` is false, `t->state` is still built; only the handle is left without it.
  if (store_state) t->handle->set_state(t->state);
  return t;
}

std::vector<std::string> message_names(const std::vector<app::Outgoing>& messages) {
  std::vector<std::string> names;
  for (const auto& m : messages) {
    // Anything that is not an EventMessage is a CommandReply here, so it is named "answer".
    if (const auto* e = std::get_if<app::EventMessage>(&m)) {
      names.push_back(e->name);
    } else {
      names.push_back("answer");
    }
  }
  return names;
}

void wait_for_event(app::MessageQueue& queue, std::string_view name) {
  const bool seen = queue.wait_for(
      [&](const app::Outgoing& m) {
        const auto* e = std::get_if<app::EventMessage>(&m);
        return e != nullptr && e->name == name;
      },
      std::chrono::seconds(60));
  // EXPECT_TRUE does not stop the test, so the caller carries on after a time-out.
  EXPECT_TRUE(seen) << "no " << name;
}

void wait_for_answer(app::MessageQueue& queue, app::CallId call) {
  const bool seen = queue.wait_for(
      [&](const app::Outgoing& m) {
        const auto* r = std::get_if<app::CommandReply>(&m);
        return r != nullptr && r->call == call;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(seen) << "no answer to call " << call;
}

}  // namespace corvel::test

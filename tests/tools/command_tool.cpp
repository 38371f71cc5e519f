// Runs command calls through the real dispatcher and a real engine (stand-in models, fresh temporary
// folders) and prints every answer and event as one JSON line each, in the order the page would
// receive them. A way to try the back end without the window, and the driver of the scenario tests.
//
//   corvel_command_tool [--stable] [script.jsonl]      (the script is read from standard input without one)
//
// One JSON object per script line (blank lines and lines starting with # are skipped); "$ROOT" in any
// text stands for the run's temporary folder:
//   {"call": "get_features", "args": {"request": {"module": "image"}}}   runs a command, waits for its answer
//   {"call": "...", "args": {...}, "async": true}                      runs a command without waiting
//   {"wait": "job-finished"}                                           waits until that event went out
//   {"png": "$ROOT/photo.png", "width": 600, "height": 300}            writes a test picture
// Output lines: {"answer":<call>,"command":..,"ok":..,"value":..}, {"notHandled":<command>},
// {"event":..,"payload":..}. --stable writes fresh ids, times and the temporary folder as <uuid>,
// <time> and $ROOT, so that a run can be compared with an expected output.
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "corvel/app/dispatcher.h"
#include "support/app_support.h"
#include "support/png_file.h"

namespace {

using corvel::app::Json;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class Printer {
 public:
  Printer(bool stable, std::string root) : stable_(stable), root_(std::move(root)) {}

  void print(const Json& line) {
    std::string text = corvel::dump_json(line);
    if (stable_) {
      static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
      static const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
      text = replace_all(text, root_, "$ROOT");
      text = std::regex_replace(text, uuid, "<uuid>");
      text = std::regex_replace(text, time, "<time>");
    }
    std::cout << text << '\n' << std::flush;
  }

 private:
  bool stable_;
  std::string root_;
};

// Prints what the queue holds; true when it held the answer to `call` or the event `event`.
bool flush(corvel::app::MessageQueue& queue, Printer& out, const std::map<uint64_t, std::string>& names,
           std::optional<uint64_t> call, std::string_view event) {
  bool found = false;
  for (auto& message : queue.drain()) {
    if (const auto* r = std::get_if<corvel::app::CommandReply>(&message)) {
      found = found || (call && r->call == *call);
      out.print(
          Json{{"answer", r->call}, {"command", names.at(r->call)}, {"ok", r->ok}, {"value", r->value}});
    } else {
      const auto& e = std::get<corvel::app::EventMessage>(message);
      found = found || e.name == event;
      out.print(Json{{"event", e.name}, {"payload", e.payload}});
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  bool stable = false;
  std::ifstream file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stable") {
      stable = true;
    } else {
      file.open(arg);
      if (!file) {
        std::cerr << "cannot read " << arg << '\n';
        return 2;
      }
    }
  }
  std::istream& in = file.is_open() ? static_cast<std::istream&>(file) : std::cin;

  auto app = corvel::test::make_app();
  if (!app->state) {
    std::cerr << "the engine could not be built\n";
    return 1;
  }
  const std::string root = app->engine->root.path().string();
  Printer out(stable, root);
  corvel::app::Dispatcher dispatcher(app->handle);
  std::map<uint64_t, std::string> names;
  uint64_t next_call = 0;

  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    Json step;
    try {
      step = Json::parse(replace_all(line, "$ROOT", root));
    } catch (const std::exception& e) {
      std::cerr << "line " << number << ": " << e.what() << '\n';
      return 2;
    }
    if (step.contains("call")) {
      const std::string name = step["call"].get<std::string>();
      const uint64_t call = ++next_call;
      names[call] = name;
      if (!dispatcher.dispatch(name, step.value("args", Json::object()), call)) {
        flush(app->handle->queue(), out, names, std::nullopt, {});
        out.print(Json{{"notHandled", name}});
        continue;
      }
      if (step.value("async", false)) continue;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!flush(app->handle->queue(), out, names, call, {})) {
        if (std::chrono::steady_clock::now() > deadline) {
          std::cerr << "line " << number << ": no answer to " << name << '\n';
          return 1;
        }
        app->handle->queue().wait_for([](const auto&) { return true; }, std::chrono::milliseconds(200));
      }
    } else if (step.contains("wait")) {
      const std::string event = step["wait"].get<std::string>();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!flush(app->handle->queue(), out, names, std::nullopt, event)) {
        if (std::chrono::steady_clock::now() > deadline) {
          std::cerr << "line " << number << ": no " << event << '\n';
          return 1;
        }
        app->handle->queue().wait_for([](const auto&) { return true; }, std::chrono::milliseconds(200));
      }
    } else if (step.contains("png")) {
      const uint32_t w = step.value("width", 64u), h = step.value("height", 48u);
      corvel::test::write_png(step["png"].get<std::string>(), corvel::test::gradient_rgb(w, h), std::nullopt,
                              w, h);
    } else {
      std::cerr << "line " << number << ": not a call, a wait or a picture\n";
      return 2;
    }
  }
  app->state->runner.wait_idle(std::chrono::seconds(60));
  flush(app->handle->queue(), out, names, std::nullopt, {});
  return 0;
}

#include "corvel/logging.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace corvel::logging {
namespace {

std::mutex g_capture_mutex;
std::function<void(const std::string&)> g_capture;

std::string quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "";
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::floor<std::chrono::microseconds>(now);
  return std::format("{:%Y-%m-%dT%H:%M:%S}Z", micros);
}

}  // namespace

Field text(std::string_view name, std::string_view value) { return {std::string(name), quote(value)}; }
Field num(std::string_view name, int64_t value) { return {std::string(name), std::to_string(value)}; }
Field num(std::string_view name, uint64_t value) { return {std::string(name), std::to_string(value)}; }
Field num(std::string_view name, double value) { return {std::string(name), std::format("{}", value)}; }
Field raw(std::string_view name, std::string_view debug_form) {
  return {std::string(name), std::string(debug_form)};
}

std::string format_line(std::string_view timestamp, Level level, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + message.size());
  line += timestamp;
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  return line;
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (level == Level::Debug || (target != kCore && target != kStudio)) return;
  const std::string line = format_line(utc_now(), level, message, fields);
  std::lock_guard lock(g_capture_mutex);
  if (g_capture) g_capture(line);
}

ScopedCapture::ScopedCapture(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_capture_mutex);
  g_capture = std::move(sink);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = nullptr;
}

}  // namespace corvel::logging

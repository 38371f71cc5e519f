/*
 * Builds one-line log records of the form "timestamp level message name=value ..." and passes each
 * to a single process-wide capture sink, if one is set. The field helpers render their values
 * ahead of time, `format_line` joins them, and `log` filters records before formatting any.
 * `ScopedCapture` installs the sink for its lifetime, and one mutex guards both the sink and every
 * call to it.
 */
#include "corvel/logging.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace corvel::logging {
namespace {

std::mutex g_capture_mutex;
std::function<void(const std::string&)> g_capture;

std::string quote(std::string_view text) {
  // Text values are JSON-escaped; invalid UTF-8 becomes U+FFFD instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each label is padded to five characters so the messages line up.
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
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The sub-second part is the remainder of the microsecond count: a count ending in 123456 gives
  // ".123456Z".
  std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(micros % 1'000'000));
  return buf;
}

}  // namespace

Field text(std::string_view name, std::string_view value) { return {std::string(name), quote(value)}; }
Field num(std::string_view name, int64_t value) { return {std::string(name), std::to_string(value)}; }
Field num(std::string_view name, uint64_t value) { return {std::string(name), std::to_string(value)}; }
Field num(std::string_view name, double value) {
  char buf[32];
  // to_chars writes the shortest form that reads back to the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return {std::string(name), std::string(buf, r.ptr)};
}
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

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  // Debug records and every target other than the two known ones are dropped before any formatting
  // work.
  if (level == Level::Debug || (target != kCore && target != kStudio)) return;
  const std::string line = format_line(utc_now(), level, message, fields);
  std::lock_guard lock(g_capture_mutex);
  // The sink runs under the lock, so it must not log or create a capture itself, or it deadlocks.
  if (g_capture) g_capture(line);
}

ScopedCapture::ScopedCapture(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_capture_mutex);
  g_capture = std::move(sink);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  // This clears the sink instead of restoring an earlier one, so ending an inner capture also ends
  // an outer one.
  g_capture = nullptr;
}

}  // namespace corvel::logging

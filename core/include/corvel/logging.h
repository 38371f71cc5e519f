// The program's log: plain-text lines in "corvel.log", written by a background thread.
// Every module logs through these functions; only the program's own components reach the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "corvel/errors.h"

namespace corvel::logging {

enum class Level { Debug, Info, Warn, Error };

// The components whose events are kept (everything else is filtered out).
inline constexpr std::string_view kCore = "corvel_core";
inline constexpr std::string_view kStudio = "corvel_studio";

// One name=value field of an event; text values are written quoted with escapes, numbers plainly.
struct Field {
  std::string name;
  std::string value;  // already formatted
};
Field text(std::string_view name, std::string_view value);
Field num(std::string_view name, int64_t value);
Field num(std::string_view name, uint64_t value);
Field num(std::string_view name, double value);
Field raw(std::string_view name, std::string_view debug_form);  // written as given (debug forms)

// Formats the event and hands the line to the writer (never blocks). `target` is the component.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Info, kCore, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Warn, kCore, message, fields);
}
inline void error(std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Error, kCore, message, fields);
}

// The formatted line of one event, without the line feed: "<time> <level> <message> <fields>".
std::string format_line(std::string_view timestamp, Level level, std::string_view message,
                        std::initializer_list<Field> fields);

// Tests: every line that passes the filter is also handed to the capture while it is installed.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::function<void(const std::string& line)> sink);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
};

}  // namespace corvel::logging

// The program's log: plain-text lines in "corvel.log", written by a background thread.
// Every module logs through these functions; only the program's own components reach the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "corvel/errors.h"
#include "corvel/file_io.h"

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

// "corvel.log" in the log folder, rotated by size into "corvel.log.1" (newest) to "corvel.log.4"
// (oldest). A line that does not fit is split: its first part fills the file to exactly the limit.
class RotatingWriter {
 public:
  static constexpr uint64_t kDefaultLimit = 5'242'880;  // 5 MiB
  static constexpr int kOlderFiles = 4;

  // Creates the folder (with missing parents) and opens "corvel.log" for appending; a limit below 1
  // counts as 1.
  static std::expected<RotatingWriter, std::error_code> with_limit(std::filesystem::path directory,
                                                                   uint64_t limit);

  RotatingWriter(RotatingWriter&& other) noexcept = default;
  RotatingWriter& operator=(RotatingWriter&& other) noexcept = default;

  // Writes every byte, rotating whenever the current file reaches the limit. Returns the byte count or
  // the first error; after a failed rotation the writer has no file and the next write retries it.
  std::expected<size_t, std::error_code> write(std::string_view bytes);

  uint64_t written() const { return written_; }
  bool has_file() const { return static_cast<bool>(fd_); }

 private:
  RotatingWriter(std::filesystem::path directory, uint64_t limit, UniqueFd fd, uint64_t written);
  std::expected<void, std::error_code> rotate();

  std::filesystem::path directory_;
  uint64_t written_ = 0;
  uint64_t limit_ = kDefaultLimit;
  UniqueFd fd_;
};

// Hands finished lines to one background thread that feeds them to a sink. Callers never wait for
// the sink: while `capacity` lines are waiting, new lines are dropped.
class NonBlockingWriter {
 public:
  static constexpr size_t kQueueLines = 128'000;

  explicit NonBlockingWriter(std::function<void(std::string_view line)> sink, size_t capacity = kQueueLines);
  // Writes every queued line, then stops the thread.
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // False when the line was dropped (queue full, or the writer is stopping).
  bool push(std::string line);

 private:
  void run();

  std::function<void(std::string_view)> sink_;
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Keeps the log pipeline running; dropping it writes the queued lines and stops the writer thread.
class WriterGuard {
 public:
  WriterGuard(WriterGuard&& other) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard();

 private:
  friend std::expected<WriterGuard, std::error_code> start_with(std::shared_ptr<NonBlockingWriter> writer);
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  void release();

  std::shared_ptr<NonBlockingWriter> writer_;
};

// The error of a second start while logging runs; its message is "logging already initialized".
std::error_code already_initialized();

// Starts writing the log file in `log_dir` (5 MiB rotation) and returns the guard the shell keeps for
// the life of the process. Fails with the operating-system error when the folder or file cannot be
// made, or with `already_initialized()`.
std::expected<WriterGuard, std::error_code> init(const std::filesystem::path& log_dir);

// Installs a ready background writer as the process-wide log pipeline (what `init` does with the log
// file; benchmarks use it with writers of their own). Fails with `already_initialized()`.
std::expected<WriterGuard, std::error_code> start_with(std::shared_ptr<NonBlockingWriter> writer);

// Tests: every line that passes the filter is also handed to the capture while it is installed.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::function<void(const std::string& line)> sink);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
};

}  // namespace corvel::logging

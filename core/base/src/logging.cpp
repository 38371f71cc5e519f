/*
 * Formats log lines and delivers them to an optional test capture and an optional background
 * writer that appends to a rotating, size-limited file. log filters a line, stamps it with UTC
 * time and hands it to the capture under g_capture_mutex. It then pushes the line to the
 * NonBlockingWriter, whose thread drains a bounded queue into its sink; init builds that sink
 * around a RotatingWriter. start_with sets g_writer once, and the WriterGuard holding that writer
 * clears it again. Until then, any further start fails with already_initialized.
 */
#include "corvel/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace corvel::logging {
namespace {

namespace fs = std::filesystem;

// The process-wide pipeline: the test capture and the running file writer, if any.
std::mutex g_capture_mutex;
// Both g_capture and g_writer are read and written only under g_capture_mutex.
std::function<void(const std::string&)> g_capture;
std::shared_ptr<NonBlockingWriter> g_writer;

constexpr std::string_view kFileName = "corvel.log";

std::unexpected<std::error_code> os_error(int err = errno) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}

// For example, number 2 gives "corvel.log.2" in `dir`.
fs::path older_file(const fs::path& dir, int number) {
  return dir / (std::string(kFileName) + "." + std::to_string(number));
}

std::expected<UniqueFd, std::error_code> open_log(const fs::path& dir) {
  // O_APPEND puts every write at the end of the file; new files get mode 0666, minus the process
  // umask.
  UniqueFd fd(file_io::ops().open((dir / kFileName).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666));
  if (!fd) return os_error();
  return fd;
}

// A rename of a file that is not there is skipped.
std::expected<void, std::error_code> shift(const fs::path& from, const fs::path& to) {
  // A missing source is skipped so that rotation works before all the numbered files exist.
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return os_error();
  return {};
}

class LoggingCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvel.logging"; }
  // Only code 1 is ever issued in this category, so every code maps to the one message.
  std::string message(int) const override { return "logging already initialized"; }
};

std::string quote(std::string_view text) {
  // Writes the text as a JSON string, so a"b becomes "a\"b". Invalid UTF-8 is replaced with U+FFFD
  // instead of throwing, and non-ASCII is kept as is.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every level is padded to five characters, so the messages line up.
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

// Seconds come from strftime; the microseconds are appended as six digits and the text ends in Z.
// The 40-byte buffer holds that 27-character result.
std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(micros % 1'000'000));
  return buf;
}

}  // namespace

Field text(std::string_view name, std::string_view value) { return {std::string(name), quote(value)}; }
Field num(std::string_view name, int64_t value) { return {std::string(name), std::to_string(value)}; }
Field num(std::string_view name, uint64_t value) { return {std::string(name), std::to_string(value)}; }
// to_chars gives the shortest form that reads back exactly. 2.0 gives "2", which becomes "2.0";
// 0.5 and 1e+20 already contain other characters and are kept as they are.
Field num(std::string_view name, double value) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, r.ptr);
  // The log writes a whole number held as a double with its point ("2.0"), so it reads as a double.
  if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
  return {std::string(name), std::move(out)};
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

// Fields follow the message in the given order, each as name=value.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  // The fixed filter "off,corvel_core=info,corvel_studio=info".
  if (level == Level::Debug || (target != kCore && target != kStudio)) return;
  std::string line = format_line(utc_now(), level, message, fields);
  std::shared_ptr<NonBlockingWriter> writer;
  {
    std::lock_guard lock(g_capture_mutex);
    // The capture runs while the mutex is held, so a capture callback must not call log itself.
    if (g_capture) g_capture(line);
    // Copying the pointer keeps the writer alive through push, even if a WriterGuard releases it
    // meanwhile.
    writer = g_writer;
  }
  if (writer) {
    // Only the file copy gets the newline; the capture sees the line without it.
    line += '\n';
    // push returns false when the queue is full or stopping; the line is then dropped.
    writer->push(std::move(line));
  }
}

// A limit of at least 1 lets every pass of write's loop, after a rotation, write a chunk of at
// least one byte.
RotatingWriter::RotatingWriter(fs::path directory, uint64_t limit, UniqueFd fd, uint64_t written)
    : directory_(std::move(directory)),
      written_(written),
      limit_(std::max<uint64_t>(limit, 1)),
      fd_(std::move(fd)) {}

std::expected<RotatingWriter, std::error_code> RotatingWriter::with_limit(fs::path directory,
                                                                          uint64_t limit) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(ec);
  auto fd = open_log(directory);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error();
  // Counting starts at the existing file size, so a reopened file still rotates at the same limit.
  return RotatingWriter(std::move(directory), limit, std::move(*fd), static_cast<uint64_t>(st.st_size));
}

// A write can span files. With a limit of 100, 90 bytes already written and 30 to write, 10 bytes
// go to the current file, it rotates, and 20 go to the new one. Bytes written before an error stay
// in the file.
std::expected<size_t, std::error_code> RotatingWriter::write(std::string_view bytes) {
  const size_t total = bytes.size();
  while (!bytes.empty()) {
    // With no open file, which follows a failed rotation, each write tries the rotation again.
    if (!fd_ || written_ >= limit_) {
      if (auto r = rotate(); !r) return std::unexpected(r.error());
      continue;
    }
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(limit_ - written_, bytes.size()));
    if (auto ec = file_io::write_all(fd_.get(), bytes.substr(0, chunk))) return std::unexpected(ec);
    written_ += chunk;
    bytes.remove_prefix(chunk);
  }
  return total;
}

// The oldest file is deleted, then each `.n` moves to `.n+1` from the highest number down, so none
// is overwritten. The current file becomes `.1` and a fresh one is opened. If any step fails, fd_
// stays closed until a later write retries.
std::expected<void, std::error_code> RotatingWriter::rotate() {
  fd_.close();
  ::unlink(older_file(directory_, kOlderFiles).c_str());  // a failure here is not worth stopping for
  for (int n = kOlderFiles - 1; n >= 1; --n) {
    if (auto r = shift(older_file(directory_, n), older_file(directory_, n + 1)); !r) return r;
  }
  if (auto r = shift(directory_ / kFileName, older_file(directory_, 1)); !r) return r;
  auto fd = open_log(directory_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = std::move(*fd);
  written_ = 0;
  return {};
}

NonBlockingWriter::NonBlockingWriter(std::function<void(std::string_view)> sink, size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

// Sets stopping_, wakes the thread and joins it; run writes what is still queued before returning.
NonBlockingWriter::~NonBlockingWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool NonBlockingWriter::push(std::string line) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    // Lines are refused once `capacity_` are queued; a capacity of 0 refuses every line.
    if (stopping_ || queue_.size() >= capacity_) return false;
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
  }
  // The thread waits only on an empty queue, so only the push that fills an empty queue needs to
  // wake it.
  if (was_empty) wake_.notify_one();
  return true;
}

void NonBlockingWriter::run() {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Returns only when stopping and the queue is empty, so every accepted line reaches the
      // sink.
      if (queue_.empty()) return;  // stopping, and everything is written
      // The whole queue is taken at once; writing happens without the lock, so push is never held
      // up by file I/O.
      batch.swap(queue_);
    }
    // Errors of the file reach only this thread; the program never waits for them.
    for (const auto& line : batch) sink_(line);
    batch.clear();
  }
}

// The writer held so far is released first, including its global registration.
WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriterGuard::~WriterGuard() { release(); }

void WriterGuard::release() {
  if (!writer_) return;
  {
    std::lock_guard lock(g_capture_mutex);
    // Only this guard's own writer is unregistered, so a newer writer stays in place.
    if (g_writer == writer_) g_writer.reset();
  }
  // The last owner flushes the queue and joins the thread (a line being logged right now may hold the
  // other reference for a moment).
  writer_.reset();
}

std::error_code already_initialized() {
  static const LoggingCategory category;
  return std::error_code(1, category);
}

// The check and the set happen under one lock, so only one of two concurrent starts succeeds.
std::expected<WriterGuard, std::error_code> start_with(std::shared_ptr<NonBlockingWriter> writer) {
  std::lock_guard lock(g_capture_mutex);
  if (g_writer) return std::unexpected(already_initialized());
  g_writer = writer;
  return WriterGuard(std::move(writer));
}

std::expected<WriterGuard, std::error_code> init(const fs::path& log_dir) {
  {
    std::lock_guard lock(g_capture_mutex);
    if (g_writer) return std::unexpected(already_initialized());
  }
  // The earlier check spares creating folders and files when logging already runs; start_with
  // checks again.
  auto file = RotatingWriter::with_limit(log_dir, RotatingWriter::kDefaultLimit);
  if (!file) return std::unexpected(file.error());
  auto shared_file = std::make_shared<RotatingWriter>(std::move(*file));
  // Another start may win meanwhile; this writer and its thread are then dropped again.
  return start_with(std::make_shared<NonBlockingWriter>(
      [shared_file](std::string_view line) { (void)shared_file->write(line); }));
}

// Replaces any capture already set; the destructor then clears it rather than restoring the
// earlier one.
ScopedCapture::ScopedCapture(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_capture_mutex);
  g_capture = std::move(sink);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = nullptr;
}

}  // namespace corvel::logging

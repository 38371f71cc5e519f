/*
 * Runs the bundled ffmpeg and ffprobe as child processes and turns their output and errors into
 * results. Commands start with fixed quiet flags, and every input gets the protocol whitelist and
 * an absolute path. A Process owns a heap State shared with two helper threads: a watchdog that
 * kills the child once the cancel flag is set, and a reader that keeps a bounded tail of the error
 * output. stop() tears these down in a fixed order: wake the watchdog, kill, close the pipes,
 * reap, then join. capture_run builds short runs on Process, and capture_probe separates a refused
 * container format from other failures by reading the error text.
 */
#include "corvel/ffmpeg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "corvel/logging.h"
#include "corvel/text.h"

namespace corvel::ffmpeg {
namespace {

// The one error code the process and capture functions report; the tool's own text goes only to
// the log.
AppError encode_failed() { return AppError::make(ErrorCode::EncodeFailed); }

// A null flag counts as never set.
bool is_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// Reads until end of stream or a read error (which counts as the end).
template <typename Sink>
bool read_all(int fd, Sink&& sink) {
  char block[kStderrReadBlock];
  for (;;) {
    // A read interrupted by a signal is retried. Any other read error returns false after the
    // blocks already passed to the sink.
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sink(std::string_view(block, static_cast<size_t>(n)));
  }
}

// The error output is also passed through utf8_lossy before scrubbing, so a path that is not valid
// UTF-8 is converted the same way on both sides and can still match.
std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  // Non-overlapping hits, left to right. For example, "a/b/x" with from "/b" and to "<S>" gives
  // "a<S>/x". pos stays 0 only when nothing matched, because from is non-empty; the text is then
  // left untouched.
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::string_view tool_name(Tool tool) { return tool == Tool::Ffmpeg ? "ffmpeg" : "ffprobe"; }

// A failed is_regular_file check (ec set) counts as no file beside the executable, so the
// build-time path is used.
std::filesystem::path sidecar_for(Tool tool, const std::optional<std::filesystem::path>& executable) {
  if (executable) {
    const auto beside = executable->parent_path() / tool_name(tool);
    std::error_code ec;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  // The development copy: a build setting naming the Debian programs.
  return tool == Tool::Ffmpeg ? std::filesystem::path(CORVEL_FFMPEG_PATH)
                              : std::filesystem::path(CORVEL_FFPROBE_PATH);
}

std::filesystem::path sidecar(Tool tool) {
  std::error_code ec;
  // On Linux this link names the running executable. If it cannot be read, only the build-time
  // path is left.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return sidecar_for(tool, ec ? std::nullopt : std::optional(std::move(self)));
}

Command& Command::arg(std::string_view value) {
  args.emplace_back(value);
  return *this;
}

Command& Command::arg(const std::filesystem::path& value) {
  args.push_back(value.native());
  return *this;
}

Command& Command::args_add(std::initializer_list<std::string_view> values) {
  for (auto v : values) args.emplace_back(v);
  return *this;
}

Command& Command::input(const std::filesystem::path& media, std::string_view formats) {
  args_add({"-protocol_whitelist", kProtocolWhitelist});
  if (!formats.empty()) args_add({"-format_whitelist", formats});
  std::error_code ec;
  // An absolute path never starts with "-" and never reads as a protocol ("name:").
  auto absolute = media.is_absolute() ? media : std::filesystem::absolute(media, ec);
  return arg("-i").arg(ec ? media : absolute);
}

Command command(const std::filesystem::path& tool_path) {
  Command c{tool_path, {}};
  // With these flags the error output carries only error messages and no banner.
  c.args_add({"-hide_banner", "-loglevel", "error"});
  return c;
}

// ---- Error-output tail ------------------------------------------------------------------------------

void StderrTail::append(std::string_view bytes) {
  buffer_.append(bytes);
  // Trimming only once the buffer is twice the limit keeps the copying linear in the output.
  if (buffer_.size() > 2 * limit_) {
    buffer_.erase(0, buffer_.size() - limit_);
    dropped_ = true;
  }
}

std::string StderrTail::finish() && {
  if (buffer_.size() > limit_) {
    buffer_.erase(0, buffer_.size() - limit_);
    dropped_ = true;
  }
  if (dropped_) {
    // The first kept line was cut: start at a whole line, or keep nothing.
    const auto lf = buffer_.find('\n');
    buffer_.erase(0, lf == std::string::npos ? buffer_.size() : lf + 1);
  }
  return std::move(buffer_);
}

// ---- Scrubbing --------------------------------------------------------------------------------------

std::string scrub_stderr(std::string_view text, const std::filesystem::path& input,
                         const std::filesystem::path& output) {
  std::vector<std::pair<std::string, std::string_view>> pairs;
  // Each path adds three forms: the text with backslashes turned into slashes, the text as is, and
  // its bare file name. An empty path adds nothing.
  auto add = [&](const std::filesystem::path& path, std::string_view placeholder) {
    if (path.empty()) return;
    std::string plain = path_text(path);
    std::string slashed = plain;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    pairs.emplace_back(std::move(slashed), placeholder);
    pairs.emplace_back(std::move(plain), placeholder);
    if (path.has_filename()) pairs.emplace_back(path_text(path.filename()), placeholder);
  };
  add(input, kSourcePlaceholder);
  add(output, kOutputPlaceholder);
  // Longest first, so a full path goes before its bare file name can match inside it.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Removes equal pairs that end up adjacent, such as the slashed and plain forms of a path that
  // has no backslash.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::string scrubbed(text);
  // Because longer patterns come first, "/home/u/clip.mp4" is replaced whole before "clip.mp4" is
  // searched, and the shorter pattern then sees only the placeholder.
  for (const auto& [from, to] : pairs) replace_all(scrubbed, from, to);

  std::vector<std::string_view> lines;
  std::string_view rest(scrubbed);
  // A CR is dropped only before an LF. A final newline leaves no empty last line.
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    auto line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  }
  // Only the last kLogLines lines are kept, joined with '\n' and with no newline at the end.
  const size_t first = lines.size() > kLogLines ? lines.size() - kLogLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// ---- Process ----------------------------------------------------------------------------------------

struct Process::State {
  std::mutex child_lock;  // every query and kill of the child, shared with the watchdog
  platform::Child child;
  CancelFlag cancel;
  // Set by stop() under wake_lock and read by the watchdog.
  std::atomic<bool> done{false};
  std::mutex wake_lock;
  std::condition_variable wake;  // ends the watchdog's poll early when `done` is set
  std::thread watchdog;
  std::thread stderr_reader;
  std::string stderr_tail;  // written by the reader, read after joining it
  // The parent's pipe ends. They are handed out by take_stdin/take_stdout, or closed by stop().
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;

  explicit State(platform::Child c) : child(std::move(c)) {}

  void kill() {
    // Kill, try_wait and wait all take child_lock, so the watchdog's kill never overlaps a
    // caller's query or reap.
    std::lock_guard lock(child_lock);
    child.kill();
  }

  // wake_lock is held except while waiting. stop() sets done under the same lock, so its notify
  // cannot fall between the check and the wait. The cancel flag has no notification of its own, so
  // it is polled every kWatchdogPoll.
  void watch() {
    std::unique_lock lock(wake_lock);
    for (;;) {
      if (done.load(std::memory_order_acquire)) return;
      if (is_set(cancel)) {
        kill();
        return;
      }
      wake.wait_for(lock, kWatchdogPoll);
    }
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Stops, kills and reaps this object's own child before taking the other's state.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() { stop(); }

Result<Process> Process::spawn(const Command& command, CancelFlag cancel) {
  platform::ChildPipes pipes;
  auto child = platform::Child::spawn(command.program.native(), command.args, pipes, kToolEnvironment);
  if (!child) return fail(encode_failed());

  // State lives on the heap behind a unique_ptr, so the raw pointer s given to both threads stays
  // valid when the Process moves. stop() joins both threads before it frees the State.
  auto state = std::make_unique<State>(std::move(*child));
  state->cancel = std::move(cancel);
  state->stdin_fd = std::move(pipes.stdin_write);
  state->stdout_fd = std::move(pipes.stdout_read);
  State* s = state.get();
  try {
    s->stderr_reader = std::thread([s, fd = std::make_shared<UniqueFd>(std::move(pipes.stderr_read))] {
      StderrTail tail;
      read_all(fd->get(), [&](std::string_view block) { tail.append(block); });
      // The reader closes the error pipe itself and writes stderr_tail only once, after reading
      // ends.
      fd->close();
      s->stderr_tail = std::move(tail).finish();
    });
    s->watchdog = std::thread([s] { s->watch(); });
  } catch (const std::system_error&) {
    // Without its helper threads a run could neither be cancelled nor diagnosed: stop it now.
    Process doomed(std::move(state));
    return fail(encode_failed());
  }
  return Process(std::move(state));
}

void Process::stop() {
  if (!state_) return;
  State& s = *state_;
  {
    // Setting done under wake_lock and then notifying makes the watchdog return without waiting
    // out its poll.
    std::lock_guard lock(s.wake_lock);
    s.done.store(true);
  }
  s.wake.notify_all();
  s.kill();
  s.stdin_fd.close();
  s.stdout_fd.close();
  {
    std::lock_guard lock(s.child_lock);
    (void)s.child.wait();
  }
  if (s.watchdog.joinable()) s.watchdog.join();
  if (s.stderr_reader.joinable()) s.stderr_reader.join();
  state_.reset();
}

JobResult<ExitStatus> Process::wait(const CancelFlag& cancel) {
  for (;;) {
    // The watchdog kills a cancelled child; dropping the Process reaps it.
    if (is_set(cancel)) return job_cancelled();
    {
      std::lock_guard lock(state_->child_lock);
      // An error from try_wait becomes EncodeFailed. An empty inner optional means the child is
      // still running, so the loop sleeps kWaitPoll and checks again, cancel first.
      auto status = state_->child.try_wait();
      if (!status) return job_failed(encode_failed());
      if (*status) return **status;
    }
    std::this_thread::sleep_for(kWaitPoll);
  }
}

std::optional<ExitStatus> Process::try_wait() {
  std::lock_guard lock(state_->child_lock);
  auto status = state_->child.try_wait();
  // Both a failed query and a running child give nullopt.
  return status ? *status : std::nullopt;
}

void Process::kill() { state_->kill(); }

std::string Process::failure_log(const std::filesystem::path& input, const std::filesystem::path& output) {
  State& s = *state_;
  // Killing and reaping first lets the error pipe end, so the join below can finish. Without a
  // reader thread the tail stays empty.
  s.kill();
  {
    std::lock_guard lock(s.child_lock);
    (void)s.child.wait();
  }
  std::string tail;
  if (s.stderr_reader.joinable()) {
    s.stderr_reader.join();
    tail = std::move(s.stderr_tail);
  }
  auto scrubbed = scrub_stderr(text::utf8_lossy(tail), input, output);
  logging::error("FFmpeg failed", {logging::text("ffmpeg", scrubbed)});
  return scrubbed;
}

UniqueFd Process::take_stdin() { return std::move(state_->stdin_fd); }
UniqueFd Process::take_stdout() { return std::move(state_->stdout_fd); }
pid_t Process::pid() const { return state_->child.pid(); }

// ---- Short runs -------------------------------------------------------------------------------------

CaptureRun capture_run(const Command& command, const std::filesystem::path& input,
                       const std::filesystem::path& output, const CancelFlag& cancel,
                       std::chrono::milliseconds limit) {
  // A cancel seen here returns before anything is spawned.
  if (is_set(cancel)) return {job_cancelled()};
  auto process = Process::spawn(command, cancel);
  if (!process) return {job_failed(std::move(process.error()))};

  // The tool reads end of input at once.
  process->take_stdin().close();
  std::vector<uint8_t> bytes;
  bool read_ok = false;
  std::thread reader;
  try {
    // The thread owns the stdout descriptor, which closes when the lambda is destroyed.
    reader = std::thread([&bytes, &read_ok, fd = process->take_stdout()] {
      bool within_limit = true;
      // Past the limit the output is still drained, so the tool is never stuck on a full pipe.
      const bool ended = read_all(fd.get(), [&](std::string_view block) {
        // Once a block would pass kCaptureOutputLimit, no later block is kept, however small, and
        // read_ok stays false.
        within_limit = within_limit && bytes.size() + block.size() <= kCaptureOutputLimit;
        if (within_limit) bytes.insert(bytes.end(), block.begin(), block.end());
      });
      read_ok = ended && within_limit;
    });
  } catch (const std::system_error&) {
    return {job_failed(encode_failed())};
  }

  std::optional<ExitStatus> status;
  bool timed_out = false;
  const auto start = std::chrono::steady_clock::now();
  // Each round checks for exit, cancel and the time limit, then sleeps kCapturePoll. After a kill
  // the loop leaves without reaping, and the join waits for the output pipe to end.
  for (;;) {
    if ((status = process->try_wait())) break;
    if (is_set(cancel)) {
      process->kill();
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      timed_out = true;
      process->kill();
      break;
    }
    std::this_thread::sleep_for(kCapturePoll);
  }
  reader.join();

  // Cancellation wins, even over a tool that finished well.
  if (is_set(cancel)) return {job_cancelled()};
  // A clean exit whose output was over the cap, or whose read failed, is still EncodeFailed, with
  // no failure text.
  if (status && status->success()) {
    if (!read_ok) return {job_failed(encode_failed())};
    return {std::move(bytes)};
  }
  // The tool's own words reach only the log (and the caller's reading of them), never the user.
  return {job_failed(encode_failed()), timed_out, process->failure_log(input, output)};
}

JobResult<std::vector<uint8_t>> capture_cancellable(const Command& command,
                                                    const std::filesystem::path& input,
                                                    const std::filesystem::path& output,
                                                    const CancelFlag& cancel,
                                                    std::chrono::milliseconds limit) {
  // Drops timed_out and the failure text.
  return capture_run(command, input, output, cancel, limit).output;
}

namespace {

// ffmpeg's words when the demuxer a file's content asks for is left out by "-format_whitelist":
// "[matroska,webm @ 0x...] Format not on whitelist 'mov,mp4'". Nothing of the file is opened past
// that demuxer's refusal.
constexpr std::string_view kFormatRefusal = "] Format not on whitelist '";

// The text without its terminal control sequences (ESC '[', parameters, one final byte), such as the
// colour codes around the parts of a tool's log line.
std::string without_control_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Skips ESC and '[', then the parameter bytes. The loop's ++i skips the final byte in the
      // 0x40–0x7e range. "\x1b[31mError\x1b[0m" becomes "Error". A sequence with no final byte
      // swallows the rest of the text.
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool format_refused(std::string_view text) {
  const std::string plain = without_control_sequences(text);
  std::string_view error_output = plain;
  while (!error_output.empty()) {
    const auto lf = error_output.find('\n');
    const auto line = error_output.substr(0, lf);
    const auto at = line.find(kFormatRefusal);
    // A line counts only when it starts with '[', contains the marker and ends with a quote. An
    // indented copy of the same message does not match.
    if (line.starts_with('[') && at != std::string_view::npos && line.ends_with('\'')) return true;
    error_output = lf == std::string_view::npos ? std::string_view{} : error_output.substr(lf + 1);
  }
  return false;
}

std::expected<std::vector<uint8_t>, ProbeFailure> capture_probe(const Command& command,
                                                                const std::filesystem::path& input,
                                                                std::chrono::milliseconds limit) {
  // A flag that is never set, so only the time limit can end the probe. The empty output path adds
  // nothing to the scrubbing.
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto run = capture_run(command, input, {}, never, limit);
  if (run.output) return std::move(*run.output);
  return std::unexpected(format_refused(run.failure_text) ? ProbeFailure::FormatRefused
                                                          : ProbeFailure::Unreadable);
}

Result<std::vector<uint8_t>> capture(const Command& command, const std::filesystem::path& input,
                                     const std::filesystem::path& output, std::chrono::milliseconds limit) {
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto result = capture_cancellable(command, input, output, never, limit);
  if (result) return std::move(*result);
  // The flag here is never set, but a cancel result is still mapped to EncodeFailed.
  if (result.error().is_cancelled()) return fail(encode_failed());
  return fail(std::move(*result.error().error));
}

Result<void> sync_output(const std::filesystem::path& path) {
  // Opened without O_CREAT, so a missing file fails. The result of close is checked as well as
  // fsync, and any failure gives EncodeFailed.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!file || ::fsync(file.get()) != 0 || file.close() != 0) return fail(encode_failed());
  return {};
}

}  // namespace corvel::ffmpeg

// The one way the engine runs the shipped ffmpeg and ffprobe: as child processes with fixed argument
// lists (never through a shell), all three standard streams piped, the tail of the error output kept
// for the log, and a kill as soon as the job is cancelled.
//
// Usual pattern of a streaming job (video export, audio import and export):
//   auto p = Process::spawn(cmd, cancel);  take_stdin()/take_stdout() and feed or drain them;
//   close them;  p->wait(cancel);  on a non-zero status p->failure_log(input, output) and
//   E_ENCODE_FAILED;  on success sync_output(file) for a file that must persist.
// Short tool runs (probes, thumbnails) use capture / capture_cancellable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/errors.h"
#include "corvel/jobs.h"
#include "corvel/platform/process.h"
#include "corvel/platform/unique_fd.h"

namespace corvel::ffmpeg {

using namespace std::chrono_literals;

inline constexpr size_t kStderrReadBlock = 4096;
inline constexpr size_t kStderrTailLimit = 262'144;  // 256 KiB
inline constexpr auto kWatchdogPoll = 20ms;
inline constexpr auto kWaitPoll = 10ms;
inline constexpr auto kCaptureLimit = std::chrono::milliseconds(30s);
inline constexpr auto kCapturePoll = 10ms;
inline constexpr size_t kLogLines = 50;
// Standard output a short run may return; more is a failed read (a hostile file cannot make a probe
// fill the memory).
inline constexpr size_t kCaptureOutputLimit = 256u << 20;
inline constexpr std::string_view kSourcePlaceholder = "<src>";
inline constexpr std::string_view kOutputPlaceholder = "<out>";

// Only local files may be opened for a user's media: a playlist saved under a media extension must
// not make the tools read other files or URLs.
inline constexpr std::string_view kProtocolWhitelist = "file";

// Set in every tool's environment. The error output is read (a refused container is told by it)
// and logged, so it must not carry the terminal colour codes a user's AV_LOG_FORCE_COLOR asks for.
inline constexpr std::string_view kToolEnvironment[] = {"AV_LOG_FORCE_NOCOLOR=1"};

using platform::ExitStatus;
using platform::UniqueFd;

enum class Tool { Ffmpeg, Ffprobe };

// "ffmpeg" or "ffprobe".
std::string_view tool_name(Tool tool);

// The executable of the tool: the file named like the tool in the folder of the running executable
// when that is a regular file, otherwise the development copy fixed at build time (returned without
// checking that it exists). No search of PATH.
std::filesystem::path sidecar(Tool tool);
// The same rule with the running executable's path given (none: it could not be read).
std::filesystem::path sidecar_for(Tool tool, const std::optional<std::filesystem::path>& executable);

// A tool and its argument list, one list item per argument.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;

  Command& arg(std::string_view value);
  Command& arg(const char* value) { return arg(std::string_view(value)); }
  Command& arg(const std::string& value) { return arg(std::string_view(value)); }
  Command& arg(const std::filesystem::path& value);
  Command& args_add(std::initializer_list<std::string_view> values);
  // A user's media file as the next input: "-protocol_whitelist" "file", then "-format_whitelist"
  // and `formats` (demuxer names, comma-separated) when given, then "-i" and the absolute path.
  // ffprobe takes the same form.
  Command& input(const std::filesystem::path& media, std::string_view formats = {});

  bool operator==(const Command&) const = default;
};

// A command for the tool at `tool_path` that starts with "-hide_banner", "-loglevel", "error".
Command command(const std::filesystem::path& tool_path);

// A running child with its standard streams piped. Dropping it always kills and reaps the child and
// joins its threads. The child is also killed if the thread that spawned it ends first, so a
// `Process` stays on (or is waited for by) the thread that started it.
class Process {
 public:
  // Starts the child, its error-output reader and its cancel watchdog (which kills the child within
  // one 20 ms poll of `cancel` being set; a null flag is never set). Failure: E_ENCODE_FAILED,
  // default message, no detail.
  static Result<Process> spawn(const Command& command, CancelFlag cancel);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Waits for the child (no time limit): its exit status, cancelled as soon as `cancel` is seen
  // set, or E_ENCODE_FAILED when the child's state cannot be queried.
  JobResult<ExitStatus> wait(const CancelFlag& cancel);
  // Without blocking: the exit status once the child has ended; nothing while it runs or when its
  // state cannot be queried.
  std::optional<ExitStatus> try_wait();
  // Sends the kill signal; harmless after the child has ended.
  void kill();
  // After a failed run: kills and reaps the child, logs its error output as one ERROR line
  // "FFmpeg failed" with the field ffmpeg (scrubbed, last 50 lines) and returns that text.
  std::string failure_log(const std::filesystem::path& input, const std::filesystem::path& output);

  // The parent's end of the child's standard input / output; empty once taken.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  pid_t pid() const;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  void stop();
  std::unique_ptr<State> state_;
};

// The error output as the log may show it: the input path (also with "\" as "/", and its file name)
// replaced by "<src>", the output path likewise by "<out>", longest text first; the last 50 lines,
// joined with "\n". Either path may be empty.
std::string scrub_stderr(std::string_view text, const std::filesystem::path& input,
                         const std::filesystem::path& output);

// Keeps the last `limit` bytes of a child's error output as it streams in, and at the end drops a
// cut first line (the error-output reader of `Process`).
class StderrTail {
 public:
  explicit StderrTail(size_t limit = kStderrTailLimit) : limit_(limit) {}
  void append(std::string_view bytes);
  std::string finish() &&;

 private:
  size_t limit_;
  std::string buffer_;
  bool dropped_ = false;
};

// Runs the tool to completion with standard input closed and returns its whole standard output.
// Cancelled when `cancel` is set (checked before starting and after the end, which wins over any
// other outcome); a non-zero status or a run longer than `limit` logs the scrubbed error output and
// fails with E_ENCODE_FAILED. `input` and `output` only serve the scrubbing; either may be empty.
JobResult<std::vector<uint8_t>> capture_cancellable(const Command& command,
                                                    const std::filesystem::path& input,
                                                    const std::filesystem::path& output,
                                                    const CancelFlag& cancel,
                                                    std::chrono::milliseconds limit = kCaptureLimit);

// How a short run ended, for a caller that tells a run out of time from a tool that failed.
struct CaptureRun {
  JobResult<std::vector<uint8_t>> output;
  bool timed_out = false;         // killed at the time limit (the output is then E_ENCODE_FAILED)
  std::string failure_text = {};  // a failed run's error output, the user's paths scrubbed
};

// `capture_cancellable`, telling also whether the run was killed at the time limit.
CaptureRun capture_run(const Command& command, const std::filesystem::path& input,
                       const std::filesystem::path& output, const CancelFlag& cancel,
                       std::chrono::milliseconds limit = kCaptureLimit);

// `capture_cancellable` outside a job (probes, thumbnails): never cancelled.
Result<std::vector<uint8_t>> capture(const Command& command, const std::filesystem::path& input,
                                     const std::filesystem::path& output,
                                     std::chrono::milliseconds limit = kCaptureLimit);

// Why a probe of a user's file gave no report.
enum class ProbeFailure {
  Unreadable,     // the tool could not read the file (damaged, cut, not media at all) or did not run
  FormatRefused,  // the file's content is a container its "-format_whitelist" leaves out
};

// True when a tool's (scrubbed) error output holds the refusal of the "-format_whitelist" given
// with `Command::input`: the file is a container the list leaves out, and nothing it names was opened.
// Terminal colour codes in the text are passed over.
bool format_refused(std::string_view error_output);

// `capture` of ffprobe's report on a user's file (`input`, whose mentions are scrubbed from the log):
// the report, or whether the format whitelist refused the file's container or the run failed
// otherwise.
std::expected<std::vector<uint8_t>, ProbeFailure> capture_probe(
    const Command& command, const std::filesystem::path& input,
    std::chrono::milliseconds limit = kCaptureLimit);

// Flushes a finished output file to stable storage. Failure: E_ENCODE_FAILED, no detail.
Result<void> sync_output(const std::filesystem::path& path);

}  // namespace corvel::ffmpeg

/*
 * Tests the code that runs the FFmpeg tools as child processes. It covers building their argument
 * lists, finding the executables, trimming and scrubbing their error output for the log, and
 * starting, draining, timing out, cancelling and reaping the child. Most tests write a small shell
 * script into a temporary folder and run it through capture, capture_cancellable or capture_probe.
 * They then check the returned value or error, the log lines gathered by LogLines, and /proc for
 * leftover processes or descriptors. Process is also driven directly, in the order spawn, take a
 * pipe, wait, with a shared atomic bool as the cancel flag that the test sets beforehand or from
 * its own thread.
 */
#include "corvel/ffmpeg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/scoped_env.h"
#include "support/stop_limit.h"
#include "support/temp_dir.h"

namespace corvel::ffmpeg {
namespace {

using corvel::test::LogLines;
using corvel::test::read_file;
using corvel::test::TempDir;
using corvel::test::write_file;
namespace fs = std::filesystem;

// A stand-in tool: a shell script that gets the command's arguments.
fs::path fake_tool(const TempDir& dir, std::string_view body, std::string_view name = "tool") {
  const auto path = dir / name;
  // The shebang line makes the kernel run the body with /bin/sh, and the 0755 mode set next lets
  // it be executed at all; a script written without that mode cannot be started.
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

Command run(const fs::path& tool, std::initializer_list<std::string_view> args = {}) {
  // Built directly rather than through command(), so none of the default quiet or whitelist
  // arguments are added and the script sees exactly the given arguments as $1, $2 and so on.
  Command c{tool, {}};
  c.args_add(args);
  return c;
}

// Starts false; the same shared pointer is handed to the run and set from the test, so the running
// call sees the change.
CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A zombie still has a /proc entry, so this stays true until the child has been reaped, not merely
// until it has died.
bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

size_t open_descriptors() {
  size_t n = 0;
  // The iterator's own open descriptor is among the entries counted; comparing two counts taken
  // the same way cancels it out.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string string_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(FfmpegCommand, EveryRunStartsQuietAndUserMediaIsLocalFileOnly) {
  auto c = command("/opt/tools/ffprobe");
  c.input("/media/clip.mp4", "mov,mp4").args_add({"-show_streams"});
  EXPECT_EQ(c.program, fs::path("/opt/tools/ffprobe"));
  // command() puts the banner, log level and protocol whitelist first; input() adds the format
  // whitelist only when formats are given, then -i and the path, and later arguments follow the
  // input.
  EXPECT_EQ(c.args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                              "file", "-format_whitelist", "mov,mp4", "-i", "/media/clip.mp4",
                                              "-show_streams"}));
  // Without a format list only the protocol is restricted; a relative path is made absolute.
  Command d{"/x", {}};
  d.input("-clip.wav");
  ASSERT_EQ(d.args.size(), 4u);
  // The path is made absolute against the current folder, so a name beginning with a dash reaches
  // the tool as a path starting with '/' rather than as an option.
  EXPECT_EQ(d.args[3], (fs::current_path() / "-clip.wav").string());
}

TEST(FfmpegSidecar, BesideTheExecutableElseTheBuildTimeCopy) {
  TempDir dir;
  write_file(dir / "ffmpeg", "");
  fs::create_directory(dir / "ffprobe");  // not a regular file
  // A sidecar counts only if it is a regular file beside the executable: ffmpeg is found there,
  // while the ffprobe folder sends the lookup to the build-time path, as does having no executable
  // path at all.
  EXPECT_EQ(sidecar_for(Tool::Ffmpeg, dir / "corvel-studio"), dir / "ffmpeg");
  EXPECT_EQ(sidecar_for(Tool::Ffprobe, dir / "corvel-studio"), fs::path(CORVEL_FFPROBE_PATH));
  EXPECT_EQ(sidecar_for(Tool::Ffmpeg, std::nullopt), fs::path(CORVEL_FFMPEG_PATH));
  // The build places links to the tools beside the test program too.
  const auto beside = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(sidecar(Tool::Ffprobe), beside / "ffprobe");
  // canonical follows the link beside the test program, so it lands on the same file as the
  // build-time ffmpeg.
  EXPECT_EQ(fs::canonical(sidecar(Tool::Ffmpeg)), fs::canonical(CORVEL_FFMPEG_PATH));
}

TEST(FfmpegScrub, UserPathsNeverReachTheLog) {
  struct Case {
    const char* name;
    std::string text;
    fs::path input, output;
    std::string expected;
  } cases[] = {
      {"full path replaced whole, not its file name inside it",
       "Error opening /home/ann/Movies/clip.mov: bad\n", "/home/ann/Movies/clip.mov", "",
       "Error opening <src>: bad"},
      {"bare file name", "clip.mov: moov atom not found\r\n", "/home/ann/Movies/clip.mov", "",
       "<src>: moov atom not found"},
      {"output given with backslashes also matches its slash form",
       "C:/Users/ann/out.mp4 and C:\\Users\\ann\\out.mp4\n", "", "C:\\Users\\ann\\out.mp4",
       "<out> and <out>"},
      {"input and output", "/a/in.mov -> /b/out.mp4\nin.mov out.mp4", "/a/in.mov", "/b/out.mp4",
       "<src> -> <out>\n<src> <out>"},
      {"no paths, no final line feed kept", "one\ntwo\n", "", "", "one\ntwo"},
  };
  // The input and output become <src> and <out>, both as the whole path and as the bare file name,
  // the output also in its backslash form; a trailing line feed or CR LF is dropped.
  for (const auto& c : cases) EXPECT_EQ(scrub_stderr(c.text, c.input, c.output), c.expected) << c.name;

  std::string many;
  for (int i = 1; i <= 120; ++i) many += "line " + std::to_string(i) + "\n";
  std::string last50;
  for (int i = 71; i <= 120; ++i) last50 += (i > 71 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(scrub_stderr(many, "", ""), last50);
}

TEST(FfmpegStderrTail, KeepsWholeLinesOfTheLast256KiB) {
  std::string lines;
  while (lines.size() < 300'000) lines += std::string(79, 'x') + "\n";
  lines.resize(300'000);
  StderrTail tail;
  // Fed in kStderrReadBlock pieces, as a reader would get them, so an append may end in the middle
  // of a line.
  for (size_t at = 0; at < lines.size(); at += kStderrReadBlock)
    tail.append(std::string_view(lines).substr(at, kStderrReadBlock));
  const auto kept = std::move(tail).finish();
  EXPECT_LE(kept.size(), kStderrTailLimit);
  // The tail keeps at most kStderrTailLimit bytes and drops the partial line at its front, so it
  // ends up less than one 80-byte line below the limit, and the input byte just before it is a
  // line feed.
  EXPECT_GT(kept.size(), kStderrTailLimit - 80);
  EXPECT_EQ(kept, lines.substr(lines.size() - kept.size()));
  EXPECT_EQ(kept.front(), 'x');
  EXPECT_EQ(lines[lines.size() - kept.size() - 1], '\n');

  StderrTail unbroken;
  unbroken.append(std::string(300'000, 'y'));
  // With no line feed inside the kept window there is no whole line to keep, so the result is
  // empty.
  EXPECT_EQ(std::move(unbroken).finish(), "");

  StderrTail small;
  small.append("short\n");
  // Input below the limit comes back as it is, final line feed included; trimming is left to
  // scrub_stderr.
  EXPECT_EQ(std::move(small).finish(), "short\n");
}

TEST(FfmpegConcurrency, HugeErrorOutputNeverBlocksTheChild) {
  TempDir dir;
  // 300,000 bytes of error output, in 80-byte lines and without any line feed; then a failure.
  const auto lines = fake_tool(
      dir, "i=0; while [ $i -lt 3750 ]; do printf '%079d\\n' $i >&2; i=$((i+1)); done; exit 1", "lines");
  const auto unbroken = fake_tool(dir, "head -c 300000 /dev/zero | tr '\\0' 'z' >&2; exit 1", "unbroken");
  LogLines log;
  // Each script writes more to stderr than a pipe buffer holds before exiting, so capture has to
  // read stderr while the child runs or the child would block and the call would never return.
  auto with_lines = capture(run(lines), "", "");
  ASSERT_FALSE(with_lines);
  auto without = capture(run(unbroken), "", "");
  ASSERT_FALSE(without);
  const auto logged = log.containing("FFmpeg failed");
  ASSERT_EQ(logged.size(), 2u);
  // The last 50 of the kept lines: 3700 to 3749.
  EXPECT_NE(logged[0].find("ffmpeg=\"" + std::string(75, '0') + "3700\\n"), std::string::npos)
      << logged[0].substr(0, 200);
  // 262,144 / 80 = 3276.8, so the tail holds 3276 whole lines, 474 to 3749; scrubbing keeps the
  // last 50, and the log quotes them with line feeds escaped as \n and none after the last.
  EXPECT_TRUE(logged[0].ends_with("3749\"")) << logged[0].substr(logged[0].size() - 100);
  // Output with no whole line is still logged as a failure, with an empty ffmpeg field.
  EXPECT_TRUE(logged[1].ends_with(R"(FFmpeg failed ffmpeg="")")) << logged[1];
}

TEST(FfmpegConcurrency, CaptureReturnsMegabyteOfBinaryOutputExactly) {
  TempDir dir;
  std::string bytes(1 << 20, '\0');
  // A fixed seed gives the same megabyte of random bytes, zeros included, on every run.
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<char>(random());
  write_file(dir / "data.bin", bytes);
  // Error output just as large at the same time: neither pipe may stall the other.
  const auto tool = fake_tool(dir, "cat \"$1\" >&2 & cat \"$1\"; wait");
  auto out = capture(run(tool, {(dir / "data.bin").c_str()}), "", "");
  ASSERT_TRUE(out) << out.error();
  // Compared as whole strings, so any lost, added or changed byte fails; string_of keeps embedded
  // zero bytes.
  EXPECT_TRUE(string_of(*out) == bytes);
}

TEST(FfmpegCapture, FailedToolIsEncodeFailedWithOneScrubbedLogLine) {
  TempDir dir;
  // The script writes to stdout before failing and names its first argument in the error, so the
  // test sees both that partial output is dropped and that the path is scrubbed.
  const auto tool = fake_tool(dir, "echo partial; echo \"$1: Invalid data found\" >&2; exit 1");
  LogLines log;
  const fs::path input = dir / "holiday clip.mov";
  auto out = capture(run(tool, {input.c_str()}), input, "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), AppError::make(ErrorCode::EncodeFailed));
  // The caller gets only the plain EncodeFailed error, with no detail; the tool's text goes to the
  // log alone.
  EXPECT_FALSE(out.error().detail);
  EXPECT_EQ(log.containing("FFmpeg failed").size(), 1u);
  EXPECT_EQ(log.containing(R"(ERROR FFmpeg failed ffmpeg="<src>: Invalid data found")").size(), 1u);
  // The input's folder and file name contain a space, and neither form of the path appears in the
  // log.
  EXPECT_EQ(log.containing("holiday").size(), 0u);
}

// Only the format whitelist's own refusal line counts; every other failure is an unreadable file.
TEST(FfmpegProbe, WhitelistRefusalIsToldApartFromOtherFailures) {
  EXPECT_TRUE(
      format_refused("[matroska,webm @ 0x55d1] Format not on whitelist 'mov,mp4'\n<src>: Invalid argument"));
  EXPECT_TRUE(format_refused("[hls @ 0x1] Format not on whitelist 'wav,flac'"));
  EXPECT_FALSE(
      format_refused("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5] moov atom not found\n<src>: Invalid data found"));
  // The phrase counts only after a bracketed "[name @ address]" prefix; the same words after a
  // scrubbed path do not.
  EXPECT_FALSE(format_refused("<src>: Format not on whitelist 'mov,mp4'"));
  EXPECT_FALSE(format_refused(""));
  // The same line in a terminal's colours, as a tool writes it when asked to colour its output.
  EXPECT_TRUE(format_refused(
      "\x1b[0;35m[au @ 0x563b]\x1b[0m \x1b[1;31mFormat not on whitelist 'wav,flac'\n\x1b[0m\x1b[1;31m<src>: "
      "Invalid argument\n\x1b[0m"));
  EXPECT_FALSE(format_refused("\x1b[1;31m<src>: Format not on whitelist 'mov,mp4'\x1b[0m"));

  TempDir dir;
  const auto refusing =
      fake_tool(dir, "echo \"[au @ 0x1] Format not on whitelist 'wav'\" >&2; exit 1", "refusing");
  // capture_probe turns a whitelist refusal into FormatRefused and any other failed run into
  // Unreadable, and on success returns stdout unchanged.
  auto refused = capture_probe(run(refusing, {}), dir / "take.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProbeFailure::FormatRefused);
  const auto failing =
      fake_tool(dir, "echo 'Invalid data found when processing input' >&2; exit 1", "failing");
  auto failed = capture_probe(run(failing, {}), dir / "take.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProbeFailure::Unreadable);
  const auto reporting = fake_tool(dir, "echo '{}'", "reporting");
  auto report = capture_probe(run(reporting, {}), dir / "take.wav");
  ASSERT_TRUE(report);
  EXPECT_EQ(string_of(*report), "{}\n");
}

// Whatever the user's environment asks of the tools' logging, they write plain text: their error
// output is read and logged. Everything else of the environment reaches them unchanged.
TEST(FfmpegCapture, ToolsLogWithoutColourWhateverTheEnvironmentSays) {
  TempDir dir;
  test::ScopedEnv env;
  env.set("AV_LOG_FORCE_COLOR", "1");
  // Colour is forced on and any colour-off setting removed, so the tool's view of
  // AV_LOG_FORCE_NOCOLOR shows only what the run itself sets.
  env.set("AV_LOG_FORCE_NOCOLOR", std::nullopt);
  env.set("CORVEL_TOOL_CHECK", "kept");
  const auto tool = fake_tool(dir, "env | grep -E '^(AV_LOG_FORCE_NOCOLOR|CORVEL_TOOL_CHECK)=' | sort");
  auto report = capture(run(tool), {}, {});
  ASSERT_TRUE(report) << report.error();
  // The run sets AV_LOG_FORCE_NOCOLOR to 1 and passes CORVEL_TOOL_CHECK through as it is.
  EXPECT_EQ(string_of(*report), "AV_LOG_FORCE_NOCOLOR=1\nCORVEL_TOOL_CHECK=kept\n");
  // A value of the user's own is replaced, not doubled.
  env.set("AV_LOG_FORCE_NOCOLOR", "0");
  report = capture(run(tool), {}, {});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(string_of(*report), "AV_LOG_FORCE_NOCOLOR=1\nCORVEL_TOOL_CHECK=kept\n");
}

TEST(FfmpegCapture, ToolThatHangsIsKilledAtTheLimit) {
  TempDir dir;
  // $$ is the shell's pid and exec keeps it for sleep, so the file names the very process that
  // must be killed.
  const auto tool = fake_tool(dir, "echo \"$$\" > \"$1\"; exec sleep 30");
  LogLines log;
  const auto started = std::chrono::steady_clock::now();
  auto out = capture(run(tool, {(dir / "pid").c_str()}), "", "", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::EncodeFailed);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The run lasts at least the 300 ms limit and ends long before the 30-second sleep would.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(log.containing("FFmpeg failed").size(), 1u);
  // No /proc entry is left, so the child was killed and also reaped, not left as a zombie.
  EXPECT_FALSE(process_exists(std::stoi(read_file(dir / "pid"))));
}

TEST(FfmpegConcurrency, CancelWinsAndNothingStartsWhenAlreadyCancelled) {
  TempDir dir;
  const auto tool = fake_tool(dir, "touch \"$1\"; exec sleep 30");
  auto cancel = new_flag();
  cancel->store(true);
  auto before = capture_cancellable(run(tool, {(dir / "started").c_str()}), "", "", cancel);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is_cancelled());
  // With the flag already set, no process is started: the script would have created this file.
  EXPECT_FALSE(fs::exists(dir / "started"));

  auto later = new_flag();
  // Cancels only once the script has created its file, so the cancel arrives while the child is
  // running.
  std::thread canceller([&] {
    while (!fs::exists(dir / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    later->store(true);
  });
  LogLines log;
  auto during = capture_cancellable(run(tool, {(dir / "started").c_str()}), "", "", later);
  canceller.join();
  ASSERT_FALSE(during);
  EXPECT_TRUE(during.error().is_cancelled());
  // A cancelled run is not a tool failure and logs nothing.
  EXPECT_EQ(log.containing("FFmpeg failed").size(), 0u);
}

TEST(FfmpegConcurrency, CancelKillsPromptlyAndLeavesNoChild) {
  auto cancel = new_flag();
  // A long run that keeps writing output, as an encoder does.
  auto process = Process::spawn(run("/usr/bin/yes"), cancel);
  ASSERT_TRUE(process) << process.error();
  const pid_t pid = process->pid();
  // yes writes without end; draining its stdout keeps it from blocking on a full pipe, and the
  // loop ends once the killed child's end of the pipe closes.
  std::thread drain([fd = process->take_stdout()] {
    char buf[65536];
    while (::read(fd.get(), buf, sizeof buf) > 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));

  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel->store(true);
  // wait sees the flag and returns a cancelled error.
  auto status = process->wait(cancel);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is_cancelled());
  // Killed by the watchdog: the child is a zombie (or gone) without anyone waiting for it.
  auto dead = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter comes after the ')' closing the command name and a space; searching from
    // the right keeps a ')' inside the name from misleading it, and a missing stat file means the
    // process is gone.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
  };
  // Polls for up to two seconds, timing the kill from the moment the flag was set.
  while (!dead() && std::chrono::steady_clock::now() - cancelled_at < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_LT(took, test::kStopLimit) << "killed after "
                                    << std::chrono::duration<double, std::milli>(took).count() << " ms";
  Process moved = std::move(*process);  // moving keeps the child
  // Assigning a failure destroys the moved-from Process, which must neither kill nor reap the
  // child that moved now owns.
  process = fail(AppError::internal("dropped"));
  // The zombie is still listed, so nothing has reaped it yet.
  EXPECT_TRUE(process_exists(pid));
  { Process dropped = std::move(moved); }
  drain.join();
  EXPECT_FALSE(process_exists(pid));
}

TEST(FfmpegProcess, StreamingRunReportsExitStatus) {
  TempDir dir;
  const auto tool = fake_tool(dir, "cat; exit 3");
  auto never = new_flag();
  auto process = Process::spawn(run(tool), never);
  ASSERT_TRUE(process);
  {
    auto in = process->take_stdin();
    // Closing the write end at the end of this block gives cat end of input, so it exits after
    // echoing the three bytes.
    ASSERT_EQ(::write(in.get(), "abc", 3), 3);
  }
  std::string out(8, '\0');
  auto fd = process->take_stdout();
  EXPECT_EQ(::read(fd.get(), out.data(), out.size()), 3);
  auto status = process->wait(never);
  ASSERT_TRUE(status);
  // The script's exit code 3 compares equal to ExitStatus{3, 0}, which success() rejects.
  EXPECT_EQ(*status, (ExitStatus{3, 0}));
  EXPECT_FALSE(status->success());
  // Killing after the child was reaped must not reach another process.
  process->kill();
}

TEST(FfmpegProcess, WriteToAChildThatEndedIsAnErrorNotASignal) {
  TempDir dir;
  auto never = new_flag();
  auto process = Process::spawn(run("/bin/true"), never);
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->wait(never));
  auto in = process->take_stdin();
  // The child has exited and been waited for, so its stdin has no reader; the write fails with
  // EPIPE instead of a SIGPIPE ending the test process.
  EXPECT_EQ(::write(in.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(FfmpegProcess, ChildInheritsOnlyItsThreePipes) {
  // A descriptor of ours without close-on-exec, as a library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto out = capture(run("/bin/sh", {"-c", "exec ls /proc/self/fd"}), "", "");
  ::close(leaky);
  ASSERT_TRUE(out) << out.error();
  // 3 is the folder ls itself opens.
  EXPECT_EQ(string_of(*out), "0\n1\n2\n3\n");
}

TEST(FfmpegProcess, HundredRunsLeakNoDescriptorOrChild) {
  TempDir dir;
  const auto tool = fake_tool(dir, "echo out; echo err >&2; exit $1");
  // Warm up once so lazily opened descriptors (the logger, /proc) are counted in both.
  (void)capture(run(tool, {"0"}), "", "");
  const size_t before = open_descriptors();
  for (int i = 0; i < 100; ++i) {
    // Runs 0, 10, ..., 90 exit with 1 and fail, and the rest succeed, so both paths are checked
    // for leaks.
    auto out = capture(run(tool, {i % 10 == 0 ? "1" : "0"}), "", "");
    ASSERT_EQ(out.has_value(), i % 10 != 0);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours is left, not even a zombie
  EXPECT_EQ(errno, ECHILD);
}

TEST(FfmpegProcess, ProgramThatCannotStartIsEncodeFailed) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  // One path does not exist and the other lacks execute permission; both fail at spawn with a bare
  // EncodeFailed.
  for (const fs::path& program : {dir / "missing", dir / "not-executable"}) {
    auto p = Process::spawn(run(program), new_flag());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), AppError::make(ErrorCode::EncodeFailed));
    EXPECT_FALSE(p.error().detail);
  }
}

TEST(FfmpegSyncOutput, MissingFileIsEncodeFailed) {
  TempDir dir;
  write_file(dir / "done.mp4", "data");
  // Syncing a file that exists succeeds and leaves its content as it was.
  EXPECT_TRUE(sync_output(dir / "done.mp4"));
  EXPECT_EQ(read_file(dir / "done.mp4"), "data");
  auto missing = sync_output(dir / "gone.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::make(ErrorCode::EncodeFailed));
}

}  // namespace
}  // namespace corvel::ffmpeg

// ONNX Runtime's own telemetry stays off in every process that creates the environment: no device id,
// no queue of events about this computer and no session file, whatever the user's environment says.
// The runtime acts while the environment is created, once per process, so each check runs in a fresh
// child of this test program with its home and temp folders in a scratch folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/inference.h"
#include "corvel/platform/process.h"
#include "support/temp_dir.h"

namespace corvel::inference {
namespace {

struct ChildRun {
  platform::ExitStatus status;
  std::string output;  // standard output and error output, for the failure message
};

// Runs this test program again with `args`, each "NAME=value" of `environment` in place of its own.
ChildRun run_this_program(const std::vector<std::string>& args,
                          std::span<const std::string_view> environment) {
  platform::ChildPipes pipes;
  auto child = platform::Child::spawn(std::filesystem::read_symlink("/proc/self/exe").string(), args, pipes,
                                      environment);
  if (!child) return {{.code = -1}, "the child did not start: " + child.error().message()};
  pipes.stdin_write.close();
  // Both streams are read as they come, so a child that fills one pipe never waits on the other.
  std::string output;
  std::array<pollfd, 2> streams{{{pipes.stdout_read.get(), POLLIN, 0}, {pipes.stderr_read.get(), POLLIN, 0}}};
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (::poll(streams.data(), streams.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& stream : streams) {
      if (stream.fd < 0 || stream.revents == 0) continue;
      std::array<char, 4096> chunk;
      const ssize_t n = ::read(stream.fd, chunk.data(), chunk.size());
      if (n > 0) {
        output.append(chunk.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        stream.fd = -1;  // poll skips it from now on
      }
    }
  }
  auto status = child->wait();
  if (!status)
    return {{.code = -1}, output + "\nthe child could not be waited for: " + status.error().message()};
  return {*status, output};
}

// What the child runs; in a run of the whole program it is an ordinary check that the environment comes up.
TEST(RuntimeTelemetry, EngineCreatesTheEnvironment) {
  auto engine = InferenceEngine::create(true, "/cache", nullptr);
  ASSERT_TRUE(engine.has_value()) << engine.error();
}

TEST(RuntimeTelemetry, CreatingTheEnvironmentLeavesNoTelemetryBehindEvenWhenTheUserAsksForIt) {
  const test::TempDir scratch;
  const std::string home = "HOME=" + scratch.path().string();
  const std::string cache = "XDG_CACHE_HOME=" + (scratch / ".cache").string();
  const std::string temp = "TMPDIR=" + scratch.path().string();
  const std::string_view environment[] = {home, cache, temp, "ORT_DISABLE_TELEMETRY=0"};

  const ChildRun run =
      run_this_program({"--gtest_filter=RuntimeTelemetry.EngineCreatesTheEnvironment"}, environment);
  ASSERT_TRUE(run.status.success()) << run.output;
  EXPECT_FALSE(std::filesystem::exists(scratch / ".cache/Microsoft"))
      << "a device id or an event queue was written";
  EXPECT_FALSE(std::filesystem::exists(scratch / ".ses")) << "a telemetry session file was written";
}

}  // namespace
}  // namespace corvel::inference

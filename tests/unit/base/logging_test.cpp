/*
 * Tests the logging layer from line formatting up to the installed logger. format_line, text, num
 * and raw build one line from a timestamp, a level, a message and fields. RotatingWriter writes
 * corvel.log up to a byte limit, splitting writes at the limit and shifting older content along
 * corvel.log.1 to corvel.log.4. init installs a single process-wide logger behind a guard and
 * filters by level and target. ScopedCapture diverts the formatted lines, and NonBlockingWriter
 * hands lines to a consumer through a bounded queue that drops pushes when it is full.
 */
#include "corvel/logging.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "support/temp_dir.h"

namespace corvel::logging {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Maps 0 to the live file and n to its numbered rotation, such as 2 to "corvel.log.2".
std::string log_name(int n) { return n == 0 ? "corvel.log" : "corvel.log." + std::to_string(n); }

TEST(LogLine, Format) {
  // The level is right-aligned to five characters, so shorter names get an extra space. Text
  // values are quoted with quotes and line feeds escaped, numbers are bare, and raw values are
  // written exactly as given.
  EXPECT_EQ(format_line("2026-03-01T09:15:02.048213Z", Level::Warn, "Tile output diverged",
                        {text("model", "up\"scale\n"), num("tile", int64_t{-3}), num("done", uint64_t{7}),
                         num("ratio", 0.25), raw("code", "DiskFull")}),
            "2026-03-01T09:15:02.048213Z  WARN Tile output diverged model=\"up\\\"scale\\n\" tile=-3 done=7 "
            "ratio=0.25 code=DiskFull");
  EXPECT_EQ(format_line("T", Level::Info, "m", {}), "T  INFO m");
  EXPECT_EQ(format_line("T", Level::Error, "m", {}), "T ERROR m");
}

TEST(LogLine, WholeDoublesKeepTheirPoint) {
  const std::pair<double, const char*> cases[] = {{2.0, "2.0"}, {-3.0, "-3.0"},  {0.0, "0.0"},
                                                  {0.5, "0.5"}, {1e21, "1e+21"}, {-1.25, "-1.25"}};
  // Whole doubles keep a ".0" so they still read as doubles, while very large ones switch to
  // exponent form.
  for (const auto& [value, written] : cases) EXPECT_EQ(num("x", value).value, written) << value;
}

TEST(RotatingWriter, FillsTheDefaultLimitExactlyThenRotates) {
  TempDir dir;
  auto w = RotatingWriter::with_limit(dir.path(), RotatingWriter::kDefaultLimit);
  ASSERT_TRUE(w);
  const std::string line(1023, 'x');
  const std::string full_line = line + "\n";
  // 5,242,880 bytes is 5 × 1024 × 1024. 5120 writes of 1024 bytes fill the file exactly, and no
  // rotation happens while it is only at the limit.
  for (uint64_t i = 0; i < 5'242'880 / 1024; ++i) ASSERT_EQ(w->write(full_line), 1024u);
  EXPECT_EQ(fs::file_size(dir / "corvel.log"), 5'242'880u);
  EXPECT_FALSE(fs::exists(dir / "corvel.log.1"));

  // The first byte past the limit rotates the full file to corvel.log.1 and starts corvel.log with
  // that byte.
  ASSERT_EQ(w->write("!"), 1u);
  EXPECT_EQ(fs::file_size(dir / "corvel.log.1"), 5'242'880u);
  EXPECT_EQ(read_file(dir / "corvel.log"), "!");
  EXPECT_EQ(w->write(""), 0u);
}

TEST(RotatingWriter, SplitsALineAcrossTwoFiles) {
  TempDir dir;
  auto w = RotatingWriter::with_limit(dir.path(), 10);
  ASSERT_TRUE(w);
  // With a limit of 10, 9 bytes fit. Of the next 11, one byte completes the file, the file
  // rotates, and the other 10 start the new file.
  ASSERT_EQ(w->write("abcdefgh\n"), 9u);
  ASSERT_EQ(w->write("0123456789\n"), 11u);
  EXPECT_EQ(read_file(dir / "corvel.log.1"), "abcdefgh\n0");
  EXPECT_EQ(read_file(dir / "corvel.log"), "123456789\n");
  // A write much larger than the limit runs through the whole chain.
  ASSERT_EQ(w->write(std::string(35, 'z')), 35u);
  EXPECT_EQ(read_file(dir / "corvel.log"), std::string(5, 'z'));
  EXPECT_EQ(read_file(dir / "corvel.log.1"), std::string(10, 'z'));
  // Trace of the 35 bytes: the full file rotates, then three 10-byte chunks each fill and rotate,
  // and the last 5 stay. The old content moves down to .4 and whatever was in .4 is dropped.
  EXPECT_EQ(read_file(dir / "corvel.log.3"), std::string(10, 'z'));
  EXPECT_EQ(read_file(dir / "corvel.log.4"), "123456789\n");
  EXPECT_FALSE(fs::exists(dir / "corvel.log.5"));
}

TEST(RotatingWriter, RotationChain) {
  struct Case {
    std::vector<int> present;          // files before the rotation (0 = "corvel.log")
    std::map<int, std::string> after;  // file number -> the old file whose content it holds
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4}, {{1, log_name(0)}, {2, log_name(1)}, {3, log_name(2)}, {4, log_name(3)}}},
      {{0, 2}, {{1, log_name(0)}, {3, log_name(2)}}},
      {{0}, {{1, log_name(0)}}},
      {{0, 4}, {{1, log_name(0)}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each file holds its own name, padded past the limit so the next write rotates at once.
    for (const int n : c.present) write_file(dir / log_name(n), log_name(n) + std::string(20, '.'));
    // A limit of 20 is already reached by each prefilled file, so the first write rotates.
    auto w = RotatingWriter::with_limit(dir.path(), 20);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->write("new"), 3u);
    EXPECT_EQ(read_file(dir / "corvel.log"), "new");
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE(log_name(n));
      const auto it = c.after.find(n);
      if (it == c.after.end()) {
        EXPECT_FALSE(fs::exists(dir / log_name(n)));
      } else {
        EXPECT_EQ(read_file(dir / log_name(n)), it->second + std::string(20, '.'));
      }
    }
  }
}

TEST(RotatingWriter, FailedRotationIsRetriedByTheNextWrite) {
  TempDir dir;
  // "corvel.log.4" as a folder with content cannot be deleted, and "corvel.log.3" cannot be renamed
  // onto it.
  fs::create_directories(dir / "corvel.log.4" / "x");
  write_file(dir / "corvel.log.3", "three");
  write_file(dir / "corvel.log", "0123456789");
  auto w = RotatingWriter::with_limit(dir.path(), 10);
  ASSERT_TRUE(w);
  // The size of the existing file counts towards the limit, so the writer starts at 10 bytes and
  // the next write must rotate.
  EXPECT_EQ(w->written(), 10u);
  EXPECT_FALSE(w->write("a").has_value());
  EXPECT_FALSE(w->has_file());
  // The byte count is not reset by the failed rotation, so the next write tries to rotate again
  // instead of appending.
  EXPECT_GE(w->written(), 10u);
  EXPECT_FALSE(w->write("b").has_value());
  EXPECT_EQ(read_file(dir / "corvel.log"), "0123456789");

  fs::remove_all(dir / "corvel.log.4");
  // With the obstacle removed, the retried rotation moves corvel.log to .1 and .3 to .4.
  ASSERT_EQ(w->write("c"), 1u);
  EXPECT_EQ(read_file(dir / "corvel.log"), "c");
  EXPECT_EQ(read_file(dir / "corvel.log.1"), "0123456789");
  EXPECT_EQ(read_file(dir / "corvel.log.4"), "three");
}

TEST(RotatingWriter, OpeningFailsOnAFileInThePath) {
  TempDir dir;
  write_file(dir / "file", "");
  const auto w = RotatingWriter::with_limit(dir / "file" / "logs", 10);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::errc::not_a_directory);
}

TEST(RotatingWriter, LimitBelowOneCountsAsOne) {
  TempDir dir;
  auto w = RotatingWriter::with_limit(dir.path(), 0);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->write("ab"), 2u);
  // A limit of 0 acts as 1, so each byte of "ab" ends up in its own file.
  EXPECT_EQ(read_file(dir / "corvel.log"), "b");
  EXPECT_EQ(read_file(dir / "corvel.log.1"), "a");
}

// Splits text on line feeds. A last line without a line feed fails the test, which catches torn or
// partial writes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "the file ends in the middle of a line";
  return lines;
}

TEST(LoggingInit, WritesOnlyTheProgramsOwnEventsAtInfoAndAbove) {
  TempDir dir;
  {
    // The file is read only after the guard is destroyed, and the test relies on every line having
    // reached the file by then.
    auto guard = init(dir / "logs");
    ASSERT_TRUE(guard) << guard.error().message();
    info("Started", {text("version", "0.9.2")});
    // Debug is below Info, and the target "hyper" is not one of the program's own, so neither line
    // is written even at Info.
    log(Level::Debug, kCore, "not written");
    log(Level::Info, "hyper", "not written either");
    log(Level::Warn, kStudio, "Window", {num("width", int64_t{800})});
    error("FFmpeg failed", {text("ffmpeg", "tail\nline")});
  }
  const auto lines = lines_of(read_file(dir / "logs" / "corvel.log"));
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  // The timestamp takes 27 characters plus one separating space, so substr(28) starts at the
  // padded level.
  EXPECT_EQ(lines[0].substr(28), " INFO Started version=\"0.9.2\"");
  EXPECT_EQ(lines[1].substr(28), " WARN Window width=800");
  EXPECT_EQ(lines[2].substr(28), "ERROR FFmpeg failed ffmpeg=\"tail\\nline\"");
}

TEST(LoggingInit, SecondStartFailsAndTheFirstKeepsWorking) {
  TempDir dir;
  {
    auto first = init(dir / "a");
    ASSERT_TRUE(first);
    const auto second = init(dir / "b");
    ASSERT_FALSE(second);
    // The refusal is an error code that compares equal to already_initialized(). Logging still
    // goes to the first folder only.
    EXPECT_EQ(second.error(), already_initialized());
    EXPECT_EQ(second.error().message(), "logging already initialized");
    info("still here");
  }
  EXPECT_NE(read_file(dir / "a" / "corvel.log").find("still here"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "b" / "corvel.log"));

  // Once the guard is gone, logging can start again.
  auto again = init(dir / "c");
  EXPECT_TRUE(again);
}

TEST(LoggingInit, ReportsAFolderThatCannotBeMade) {
  TempDir dir;
  write_file(dir / "file", "");
  const auto guard = init(dir / "file" / "logs");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), std::errc::not_a_directory);
  // The failed start left nothing installed.
  EXPECT_TRUE(init(dir / "logs"));
}

TEST(LoggingCapture, SeesFilteredLinesWithoutLineFeed) {
  std::vector<std::string> seen;
  {
    ScopedCapture capture([&seen](const std::string& line) { seen.push_back(line); });
    warn("Captured", {num("n", int64_t{1})});
    log(Level::Debug, kCore, "dropped");
  }
  warn("after");
  ASSERT_EQ(seen.size(), 1u);
  // substr(27) drops only the timestamp. The captured line has no trailing line feed, and the
  // Debug line was filtered before reaching the capture.
  EXPECT_EQ(seen[0].substr(27), "  WARN Captured n=1");
}

TEST(LoggingConcurrency, DropsNewLinesWhileTheQueueIsFull) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> written;
  bool first = true;
  {
    // The consumer blocks on its first line until released, so the pushes that follow can only
    // fill the queue.
    NonBlockingWriter writer(
        [&](std::string_view line) {
          written.emplace_back(line);
          if (first) {
            first = false;
            entered.set_value();
            released.wait();
          }
        },
        3);
    ASSERT_TRUE(writer.push("stall"));
    entered.get_future().wait();
    EXPECT_TRUE(writer.push("1"));
    EXPECT_TRUE(writer.push("2"));
    EXPECT_TRUE(writer.push("3"));
    // A capacity of 3 holds "1" to "3" while "stall" is in the consumer, so the fourth pending
    // push is refused.
    EXPECT_FALSE(writer.push("dropped"));
    release.set_value();
  }
  // Leaving the scope ends the writer only after the queued lines have reached the consumer, as
  // this check expects.
  EXPECT_EQ(written, (std::vector<std::string>{"stall", "1", "2", "3"}));
}

TEST(LoggingConcurrency, EveryThreadsLinesArriveInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  {
    NonBlockingWriter writer([&](std::string_view line) {
      // The first character encodes the thread, 'a' + t, and the rest is that thread's counter, so
      // order can be checked per thread.
      const int thread = line[0] - 'a';
      seen[thread].push_back(std::stoi(std::string(line.substr(1))));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i)
          EXPECT_TRUE(writer.push(std::string(1, char('a' + t)) + std::to_string(i)));
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kLines});
    // Lines from different threads may interleave, but each thread's own lines must arrive
    // complete and in the order it pushed them.
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(LoggingConcurrency, LogFromManyThreadsWhileStarting) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop] {
      while (!stop.load()) info("busy");
    });
  }
  // Each round's guard is destroyed at the end of the iteration, so the next init is not refused
  // as already initialized.
  for (int round = 0; round < 5; ++round) {
    auto guard = init(dir / "logs");
    ASSERT_TRUE(guard);
  }
  stop = true;
  for (auto& th : threads) th.join();
  for (const auto& line : lines_of(read_file(dir / "logs" / "corvel.log"))) {
    // Every line must be whole, even though the logger was reinstalled while other threads kept
    // writing to it.
    EXPECT_EQ(line.substr(27), "  INFO busy");
  }
}

}  // namespace
}  // namespace corvel::logging

#include "corvel/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/fs_faults.h"
#include "support/temp_dir.h"

namespace corvel::file_io {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(ReadRegularFile, ReadsARegularFileWholeAndThroughALink) {
  TempDir dir;
  write_file(dir / "a.txt", std::string("one\0two", 7));
  fs::create_symlink(dir / "a.txt", dir / "link");
  EXPECT_EQ(read_regular_file(dir / "a.txt", 7), std::string("one\0two", 7));
  EXPECT_EQ(read_regular_file(dir / "link", 100), std::string("one\0two", 7));
  write_file(dir / "empty", "");
  EXPECT_EQ(read_regular_file(dir / "empty", 0), "");
}

// A named pipe without a writer blocked the reader forever, and /dev/zero was read until memory ran
// out: both are refused at once, before anything is read.
TEST(ReadRegularFile, PipesDevicesAndFoldersAreRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  const auto started = std::chrono::steady_clock::now();
  for (const auto& path : {dir / "pipe", dir / "zero", fs::path("/dev/urandom"), dir / "folder"}) {
    SCOPED_TRACE(path);
    const auto read = read_regular_file(path, 1 << 30);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().failure, ReadFailure::NotRegular);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(ReadRegularFile, MissingTooLargeAndFailedReadsAreTold) {
  TempDir dir;
  EXPECT_EQ(read_regular_file(dir / "none", 10).error().failure, ReadFailure::Missing);
  fs::create_symlink(dir / "none", dir / "dangling");
  EXPECT_EQ(read_regular_file(dir / "dangling", 10).error().failure, ReadFailure::Missing);
  write_file(dir / "eleven", "hello world");
  EXPECT_EQ(read_regular_file(dir / "eleven", 10).error().failure, ReadFailure::TooLarge);
  test::FsFaults faults;
  faults.read_error = EIO;
  ScopedOps scope(faults);
  const auto failed = read_regular_file(dir / "eleven", 11);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failure, ReadFailure::Unreadable);
  EXPECT_EQ(failed.error().error, std::errc::io_error);
}

// A file that grows while it is read is cut at the size it had when it was checked.
TEST(ReadRegularFile, NeverReadsPastTheCheckedSize) {
  TempDir dir;
  write_file(dir / "log", "0123456789");
  struct Growing : test::FsFaults {
    fs::path path;
    ssize_t read(int fd, void* data, size_t size) override {
      if (path.empty()) return FsFaults::read(fd, data, size);
      std::ofstream(path, std::ios::app) << std::string(1 << 20, 'x');
      path.clear();
      return FsFaults::read(fd, data, 4);  // a short read: the loop goes on
    }
  } growing;
  growing.path = dir / "log";
  ScopedOps scope(growing);
  EXPECT_EQ(read_regular_file(dir / "log", 1 << 30), "0123456789");
}

TEST(WriteAll, RetriesShortWritesAndReportsTheSystemError) {
  TempDir dir;
  struct Short : test::FsFaults {
    ssize_t write(int fd, const void* data, size_t size) override {
      return FsFaults::write(fd, data, std::min<size_t>(size, 3));
    }
  } short_writes;
  {
    UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ScopedOps scope(short_writes);
    EXPECT_FALSE(write_all(fd.get(), "a longer line of text"));
  }
  EXPECT_EQ(test::read_file(dir / "out"), "a longer line of text");
  test::FsFaults full;
  full.write_error = ENOSPC;
  UniqueFd fd(::open((dir / "full").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ScopedOps scope(full);
  EXPECT_EQ(write_all(fd.get(), "x"), std::errc::no_space_on_device);
}

}  // namespace
}  // namespace corvel::file_io

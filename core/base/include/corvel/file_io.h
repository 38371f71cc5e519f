// File descriptors, whole-file reads and writes for the whole engine, and the one place where tests
// make a single file-system call fail (a full disk, a protected folder, a volume without hard links)
// without needing such a disk or a non-root user.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "corvel/platform/unique_fd.h"

namespace corvel {

// An open file descriptor, closed when dropped.
using UniqueFd = platform::UniqueFd;

namespace file_io {

// The file-system calls the engine writes and publishes files with. Each answers like its POSIX
// namesake: -1 (or a negative count) with errno set on failure.
struct Ops {
  virtual ~Ops() = default;
  // Always adds O_CLOEXEC: no child process inherits a file of ours.
  virtual int open(const char* path, int flags, mode_t mode);
  // A name inside an open folder; O_CLOEXEC as with open.
  virtual int openat(int dir, const char* name, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* data, size_t size);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fsync(int fd);
  virtual int fchmod(int fd, mode_t mode);
  // std::filesystem::create_directories: -1 with errno when the folder cannot be made.
  virtual int create_folders(const char* path);
  virtual int link(const char* from, const char* to);
  // rename(2), replacing `to`.
  virtual int rename(const char* from, const char* to);
  // renameat2 with RENAME_NOREPLACE: refuses (EEXIST) when `to` exists.
  virtual int rename_noreplace(const char* from, const char* to);
  virtual int unlink(const char* path);
  // flock(2): advisory locks, which other processes on the same file see.
  virtual int flock(int fd, int operation);
};

// The table in force on the calling thread: the real calls unless a test installed its own.
Ops& ops();

// Installs `replacement` for the calling thread while it lives.
class ScopedOps {
 public:
  explicit ScopedOps(Ops& replacement);
  ~ScopedOps();
  ScopedOps(const ScopedOps&) = delete;
  ScopedOps& operator=(const ScopedOps&) = delete;

 private:
  Ops* previous_;
};

inline std::error_code last_error() { return {errno, std::system_category()}; }

// flock(2) through the table in force, asked again while a signal interrupts it: 0, or -1 with errno.
int lock(int fd, int operation);

// Writes every byte, retrying short and interrupted writes. A write that makes no progress is EIO.
std::error_code write_all(int fd, std::string_view bytes);

// Why a file could not be read whole.
enum class ReadFailure {
  Missing,     // no such file (or a dangling link)
  NotRegular,  // a folder, pipe, socket or device after following links
  TooLarge,    // larger than the reader's bound
  Unreadable,  // permissions, an I/O error, or out of memory
};

struct ReadError {
  ReadFailure failure;
  std::error_code error;  // the system's error number where there is one
};

// A file from outside the program opened for reading: a regular file after following links, opened
// without blocking (a pipe or device never hangs the caller), whose size at opening was at most the
// reader's bound. Readers never read past `size`, even if the file grows.
struct RegularFile {
  UniqueFd fd;
  uint64_t size = 0;
};
std::expected<RegularFile, ReadError> open_regular_file(const std::filesystem::path& path, uint64_t max_size);

// Reads into `out` until it is full or the file ends, retrying short and interrupted reads; the count
// read.
std::expected<size_t, std::error_code> read_up_to(int fd, std::span<char> out);

// Reads a whole file that comes from outside the program (the user's files, the program's own state
// files that anyone may have replaced): only a regular file after following links, opened without
// blocking (a pipe or device never hangs the caller), at most `max_size` bytes checked before anything
// is allocated, and never more than the size the file had when it was checked, even if it grows.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, uint64_t max_size);

// Forces a folder's entries (a rename into it, say) to disk. Errors are the system's.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace file_io
}  // namespace corvel

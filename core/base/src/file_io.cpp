/*
 * Routes the POSIX calls used for file work through an Ops object, so that a test can swap them on
 * a single thread with ScopedOps, and builds retrying helpers on top. Every helper reaches the
 * system through ops(), so a replacement sees all of its thread's calls. open_regular_file checks
 * type and size on the opened descriptor, read_up_to fills a buffer, and read_regular_file chains
 * the two into one capped read. Failures come back as ReadError or std::error_code values.
 */
#include "corvel/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace corvel {

namespace file_io {
namespace {

Ops g_real;
// Null means the real calls in g_real are used; being thread_local, one thread's replacement does
// not affect another.
thread_local Ops* g_current = nullptr;

// An err of 0 gives an empty error_code, for failures such as NotRegular that no system call
// reported.
std::unexpected<ReadError> read_failed(ReadFailure failure, int err = 0) {
  return std::unexpected(
      ReadError{failure, err ? std::error_code(err, std::system_category()) : std::error_code{}});
}

}  // namespace

int Ops::open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
int Ops::openat(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags | O_CLOEXEC, mode);
}
ssize_t Ops::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }
ssize_t Ops::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Ops::fsync(int fd) { return ::fsync(fd); }
int Ops::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
// Converts the error_code of create_directories into the -1/errno convention of the other calls; a
// folder that already exists returns 0.
int Ops::create_folders(const char* path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) return 0;
  errno = ec.value();
  return -1;
}
int Ops::link(const char* from, const char* to) { return ::link(from, to); }
int Ops::rename(const char* from, const char* to) { return ::rename(from, to); }
// Fails with EEXIST instead of replacing an existing target, unlike rename.
int Ops::rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int Ops::unlink(const char* path) { return ::unlink(path); }
int Ops::flock(int fd, int operation) { return ::flock(fd, operation); }

Ops& ops() { return g_current ? *g_current : g_real; }

// Restores the saved previous replacement on destruction, so nested scopes must end in reverse
// order.
ScopedOps::ScopedOps(Ops& replacement) : previous_(g_current) { g_current = &replacement; }
ScopedOps::~ScopedOps() { g_current = previous_; }

int lock(int fd, int operation) {
  int result = 0;
  // Retries only on EINTR; any other failure, such as EWOULDBLOCK with LOCK_NB, is returned as -1
  // with errno set.
  while ((result = ops().flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ops().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that accepts no bytes would loop forever, so it is reported as io_error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<RegularFile, ReadError> open_regular_file(const std::filesystem::path& path,
                                                        uint64_t max_size) {
  // O_NONBLOCK: opening a named pipe without a writer would otherwise wait forever. Whatever was
  // opened is judged by its descriptor, so a file swapped in after the check is never read.
  UniqueFd fd(ops().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  // Only ENOENT counts as Missing; permission and all other open errors become Unreadable, with
  // errno kept.
  if (!fd) return read_failed(errno == ENOENT ? ReadFailure::Missing : ReadFailure::Unreadable, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_failed(ReadFailure::Unreadable, errno);
  if (!S_ISREG(st.st_mode)) return read_failed(ReadFailure::NotRegular);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_size) return read_failed(ReadFailure::TooLarge);
  return RegularFile{std::move(fd), size};
}

std::expected<size_t, std::error_code> read_up_to(int fd, std::span<char> out) {
  size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ops().read(fd, out.data() + used, out.size() - used);
    // EAGAIN is retried because open_regular_file opens with O_NONBLOCK; n == 0 is end of file and
    // yields a short count.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return used;
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        uint64_t max_size) {
  auto file = open_regular_file(path, max_size);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(file->size));
  } catch (const std::bad_alloc&) {
    // A size that cannot be allocated is reported as Unreadable with ENOMEM instead of throwing.
    return read_failed(ReadFailure::Unreadable, ENOMEM);
  }
  // A file that grows while it is read is cut at the size it had; one that shrinks ends early.
  const auto used = read_up_to(file->fd.get(), bytes);
  if (!used) return read_failed(ReadFailure::Unreadable, used.error().value());
  bytes.resize(*used);
  return bytes;
}

// Calling fsync on the folder itself makes entries just created or renamed in it durable.
std::error_code sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(ops().open(folder.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (!fd) return last_error();
  if (ops().fsync(fd.get()) != 0) return last_error();
  return {};
}

}  // namespace file_io
}  // namespace corvel

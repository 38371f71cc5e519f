// Injected file-system failures: a full disk, a protected folder or a volume without hard links,
// without needing such a disk or a non-root user. Install with file_io::ScopedOps.
#pragma once

#include <cerrno>
#include <functional>
#include <string>

#include "corvel/file_io.h"

namespace corvel::test {

// Each field, when non-zero, makes that call fail with that error number. `before_link` runs before
// every hard-link attempt (to create the target meanwhile, as another program might).
struct FsFaults : file_io::Ops {
  int open_error = 0;
  int read_error = 0;
  size_t read_error_after = 0;  // bytes read successfully before read_error applies
  int write_error = 0;
  size_t write_error_after = 0;  // bytes written successfully before write_error applies
  int fsync_error = 0;
  int fchmod_error = 0;
  int create_folders_error = 0;
  int link_error = 0;
  int rename_error = 0;  // both the replacing and the no-replace rename
  int unlink_error = 0;
  int flock_error = 0;
  std::function<void(const std::string& target)> before_link;
  size_t written = 0;
  size_t read_bytes = 0;
  int links = 0, renames = 0;

  int open(const char* path, int flags, mode_t mode) override {
    if (open_error) return errno = open_error, -1;
    return Ops::open(path, flags, mode);
  }
  ssize_t read(int fd, void* data, size_t size) override {
    if (read_error && read_bytes + size > read_error_after) {
      // The bytes up to the failure are still handed out first, as a disk failing mid-file would.
      if (read_bytes >= read_error_after) return errno = read_error, -1;
      size = read_error_after - read_bytes;
    }
    const ssize_t n = Ops::read(fd, data, size);
    if (n > 0) read_bytes += static_cast<size_t>(n);
    return n;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (write_error && written + size > write_error_after) return errno = write_error, -1;
    written += size;
    return Ops::write(fd, data, size);
  }
  int fsync(int fd) override {
    if (fsync_error) return errno = fsync_error, -1;
    return Ops::fsync(fd);
  }
  int fchmod(int fd, mode_t mode) override {
    if (fchmod_error) return errno = fchmod_error, -1;
    return Ops::fchmod(fd, mode);
  }
  int create_folders(const char* path) override {
    if (create_folders_error) return errno = create_folders_error, -1;
    return Ops::create_folders(path);
  }
  int link(const char* from, const char* to) override {
    ++links;
    if (before_link) before_link(to);
    if (link_error) return errno = link_error, -1;
    return Ops::link(from, to);
  }
  int rename(const char* from, const char* to) override {
    ++renames;
    if (rename_error) return errno = rename_error, -1;
    return Ops::rename(from, to);
  }
  int rename_noreplace(const char* from, const char* to) override {
    ++renames;
    if (rename_error) return errno = rename_error, -1;
    return Ops::rename_noreplace(from, to);
  }
  int unlink(const char* path) override {
    if (unlink_error) return errno = unlink_error, -1;
    return Ops::unlink(path);
  }
  int flock(int fd, int operation) override {
    if (flock_error) return errno = flock_error, -1;
    return Ops::flock(fd, operation);
  }
};

}  // namespace corvel::test

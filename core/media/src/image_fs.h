// The file-system calls that image files and exports are written and published with. They go through
// one table so that tests can make a single call fail (a full disk, a protected folder, a volume
// without hard links) without needing such a disk or a non-root user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "corvel/errors.h"
#include "corvel/image.h"

namespace corvel::image::fs {

// Each call answers like its POSIX namesake: -1 (or a negative count) with errno set on failure.
struct Ops {
  virtual ~Ops() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fsync(int fd);
  virtual int link(const char* from, const char* to);
  // renameat2 with RENAME_NOREPLACE: refuses (EEXIST) when `to` exists.
  virtual int rename_noreplace(const char* from, const char* to);
  virtual int unlink(const char* path);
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

// Writes through an 8192-byte buffer into an open file, retrying short writes.
class BufferedWriter {
 public:
  static constexpr size_t kCapacity = 8192;
  explicit BufferedWriter(UniqueFd file) : file_(std::move(file)) {}
  std::error_code write(std::span<const uint8_t> data);
  std::error_code flush();
  // Flushes, then syncs the file to disk.
  std::error_code flush_and_sync();
  UniqueFd release() { return std::move(file_); }
  int fd() const { return file_.get(); }

 private:
  std::error_code write_all(const uint8_t* data, size_t size);
  UniqueFd file_;
  uint8_t buffer_[kCapacity];
  size_t used_ = 0;
};

// The length of the file at `path`, 0 when its metadata cannot be read.
uint64_t file_length(const std::filesystem::path& path);
// The path's metadata can be read (following symbolic links).
bool exists(const std::filesystem::path& path);

}  // namespace corvel::image::fs

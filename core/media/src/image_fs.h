// Buffered writes of image files and exports, through the engine's file-system calls (corvel/file_io.h),
// where tests can make one of them fail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "corvel/errors.h"
#include "corvel/file_io.h"
#include "corvel/image.h"

namespace corvel::image::fs {

using file_io::last_error;
using file_io::ops;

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

// Buffered writes of image files and exports, through the engine's file-system calls (corvel/file_io.h),
// where tests can make one of them fail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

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

// Reads an opened file from its start through a fixed buffer, never past the size it had when it was
// opened (file_io::open_regular_file): a picture is decoded without the whole file in memory.
class BoundedReader {
 public:
  static constexpr size_t kCapacity = size_t{256} << 10;
  explicit BoundedReader(file_io::RegularFile file);
  uint64_t size() const { return size_; }
  // The file's first bytes (up to kCapacity, all of a smaller file), looked at without being consumed.
  std::expected<std::span<const uint8_t>, std::error_code> head();
  // Every buffered byte not yet consumed, refilled from the file when none is left; empty at the end.
  // The bytes stay valid until the next call.
  std::expected<std::span<const uint8_t>, std::error_code> next();
  // Fills `out` entirely; false at a read error or when the file ends first.
  bool read(std::span<uint8_t> out);

 private:
  std::error_code refill();
  UniqueFd file_;
  uint64_t size_ = 0;
  uint64_t read_from_file_ = 0;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The length of the file at `path`, 0 when its metadata cannot be read.
uint64_t file_length(const std::filesystem::path& path);
// The path's metadata can be read (following symbolic links).
bool exists(const std::filesystem::path& path);

}  // namespace corvel::image::fs

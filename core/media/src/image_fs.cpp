#include "image_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvel::image {

namespace fs {

std::error_code BufferedWriter::write_all(const uint8_t* data, size_t size) {
  return file_io::write_all(file_.get(), std::string_view(reinterpret_cast<const char*>(data), size));
}

std::error_code BufferedWriter::write(std::span<const uint8_t> data) {
  if (used_ + data.size() < kCapacity) {
    std::memcpy(buffer_ + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  if (auto ec = flush()) return ec;
  if (data.size() >= kCapacity) return write_all(data.data(), data.size());
  std::memcpy(buffer_, data.data(), data.size());
  used_ = data.size();
  return {};
}

std::error_code BufferedWriter::flush() {
  const size_t n = used_;
  used_ = 0;
  return write_all(buffer_, n);
}

std::error_code BufferedWriter::flush_and_sync() {
  if (auto ec = flush()) return ec;
  if (ops().fsync(file_.get()) != 0) return last_error();
  return {};
}

uint64_t file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace fs
}  // namespace corvel::image

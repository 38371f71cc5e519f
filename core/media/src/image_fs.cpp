#include "image_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvel::image {
namespace fs {
namespace {

Ops g_real;
thread_local Ops* g_current = nullptr;

}  // namespace

int Ops::open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
ssize_t Ops::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Ops::fsync(int fd) { return ::fsync(fd); }
int Ops::link(const char* from, const char* to) { return ::link(from, to); }
int Ops::rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int Ops::unlink(const char* path) { return ::unlink(path); }

Ops& ops() { return g_current ? *g_current : g_real; }

ScopedOps::ScopedOps(Ops& replacement) : previous_(g_current) { g_current = &replacement; }
ScopedOps::~ScopedOps() { g_current = previous_; }

std::error_code BufferedWriter::write_all(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ops().write(file_.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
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

/*
 * Implements the buffered writer, the bounded reader and the stat helpers declared in image_fs.h.
 * BufferedWriter gathers small writes in its fixed buffer and hands them to file_io::write_all
 * when a write would fill it; flush_and_sync then adds an fsync. BoundedReader's head, next and
 * read share one buffer, all filled by refill, which never reads past the size recorded at open
 * and lowers that size when the file proves shorter.
 */
#include "image_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvel::image {

namespace fs {

std::error_code BufferedWriter::write_all(const uint8_t* data, size_t size) {
  return file_io::write_all(file_.get(), std::string_view(reinterpret_cast<const char*>(data), size));
}

std::error_code BufferedWriter::write(std::span<const uint8_t> data) {
  // Strict less-than: with 8100 bytes buffered, a 100-byte write first flushes the 8100 and then
  // buffers the 100; a write of 8192 or more bytes skips the buffer after the flush.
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

BoundedReader::BoundedReader(file_io::RegularFile file)
    : file_(std::move(file.fd)),
      size_(file.size),
      buffer_(static_cast<size_t>(std::min<uint64_t>(size_, kCapacity))) {}

std::error_code BoundedReader::refill() {
  // Unconsumed bytes move to the front; the rest of the buffer is filled up to the size bound.
  if (begin_ != 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Example: buffer 262144, end_ 100000, size_ 300000, already read 200000 gives room min(162144,
  // 100000) = 100000.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - end_, size_ - read_from_file_));
  const auto got = file_io::read_up_to(file_.get(), {reinterpret_cast<char*>(buffer_.data()) + end_, room});
  if (!got) return got.error();
  end_ += *got;
  read_from_file_ += *got;
  // A file that shrank ends here.
  if (*got < room) size_ = read_from_file_;
  return {};
}

std::expected<std::span<const uint8_t>, std::error_code> BoundedReader::head() {
  // Only the first call reads; later calls just check that nothing was consumed or refilled since.
  if (read_from_file_ == 0) {
    if (auto ec = refill()) return std::unexpected(ec);
  }
  // Only the untouched start of the file is its head.
  if (begin_ != 0 || end_ != read_from_file_)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return std::span<const uint8_t>(buffer_.data(), end_);
}

std::expected<std::span<const uint8_t>, std::error_code> BoundedReader::next() {
  if (begin_ == end_ && read_from_file_ < size_) {
    if (auto ec = refill()) return std::unexpected(ec);
  }
  const std::span<const uint8_t> out(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_;
  return out;
}

bool BoundedReader::read(std::span<uint8_t> out) {
  while (!out.empty()) {
    if (begin_ == end_) {
      // refill returns a truthy error_code on failure; an empty refill means the file ended before
      // its recorded size.
      if (read_from_file_ >= size_ || refill() || begin_ == end_) return false;
    }
    const size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    out = out.subspan(n);
  }
  return true;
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

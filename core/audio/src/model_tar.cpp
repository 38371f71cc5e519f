// The small ustar reader of the model archives.
#include "corvel/model_tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include "corvel/text.h"

namespace corvel::audio {
namespace {

// ustar block size; every header and every data run occupies whole blocks.
constexpr uint64_t kBlock = 512;

std::string_view chars(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool all_zero(std::span<const std::byte> block) {
  return std::ranges::all_of(block, [](std::byte b) { return b == std::byte{0}; });
}

bool is_pax_record(std::string_view name) {
  return name.starts_with("PaxHeader/") || name == "pax_global_header";
}

AppError system_error(int code) {
  return AppError::internal(std::error_code(code, std::generic_category()).message());
}

// Closes the descriptor when the read ends, whatever way it ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Reads the octal size field at bytes 124–135. Trailing NULs and surrounding spaces are dropped,
// and a leading '+' is allowed. "00000001750" gives 1000. The check before each shift refuses
// values that would lose their top bits.
Result<uint64_t> read_tar_size(std::span<const std::byte, 512> header) {
  const std::string decoded = text::utf8_lossy(chars(header.subspan(124, 12)));
  std::string_view field = decoded;
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  field = text::trim_unicode_space(field);
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return fail(AppError::internal("bad tar size"));
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '7') return fail(AppError::internal("bad tar size"));
    if (value > (std::numeric_limits<uint64_t>::max() >> 3)) return fail(AppError::internal("bad tar size"));
    value = (value << 3) | static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Walks header, data and padding in turn. Pax records are skipped, but their size still advances
// the walk. Members are spans into `archive`, which must outlive the result. The walk stops at an
// all-zero block or at a tail shorter than a block.
Result<std::vector<TarMember>> tar_members(std::span<const std::byte> archive) {
  std::vector<TarMember> members;
  const uint64_t length = archive.size();
  uint64_t h = 0;
  // Every header is read only when 512 whole bytes remain from it.
  while (length - h >= kBlock) {
    const std::span<const std::byte, 512> header = archive.subspan(h).first<512>();
    if (all_zero(header)) break;

    std::string_view raw_name = chars(header.first(100));
    // Only the 100-byte name field is read, up to its first NUL.
    raw_name = raw_name.substr(0, raw_name.find('\0'));
    std::string name = text::utf8_lossy(raw_name);

    Result<uint64_t> size = read_tar_size(header);
    if (!size) return fail(std::move(size.error()));

    const uint64_t data = h + kBlock;
    const uint64_t remaining = length - data;
    if (!is_pax_record(name)) {
      if (*size > std::numeric_limits<uint64_t>::max() - data)
        return fail(AppError::internal("bad tar size"));
      if (*size > remaining) return fail(AppError::internal("truncated model tar"));
      members.push_back({std::move(name), archive.subspan(data, *size)});
    }
    // A record (pax or not) whose data run past the end leaves no room for another header.
    if (*size > remaining) break;
    // Rounds up to whole blocks: 1000 bytes of data take 1024.
    const uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded > remaining) break;
    h = data + padded;
  }
  return members;
}

// A later member with the same name replaces an earlier one. config.ini is optional; the three
// ONNX members must be present and non-empty.
Result<Dfn3Artifact> parse_dfn3_tar(std::span<const std::byte> archive) {
  Result<std::vector<TarMember>> members = tar_members(archive);
  if (!members) return fail(std::move(members.error()));
  Dfn3Artifact artifact;
  for (const TarMember& member : *members) {
    auto copy = [&](std::vector<std::byte>& into) { into.assign(member.data.begin(), member.data.end()); };
    if (member.name == "enc.onnx") {
      copy(artifact.encoder);
    } else if (member.name == "erb_dec.onnx") {
      copy(artifact.erb_decoder);
    } else if (member.name == "df_dec.onnx") {
      copy(artifact.df_decoder);
    } else if (member.name == "config.ini") {
      artifact.config = text::utf8_lossy(chars(member.data));
    }
  }
  if (artifact.encoder.empty() || artifact.erb_decoder.empty() || artifact.df_decoder.empty()) {
    return fail(AppError::internal("dfn3 tar missing onnx members"));
  }
  return artifact;
}

Result<std::vector<std::byte>> read_model_archive(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type test below refuses it anyway.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return fail(system_error(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(system_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(system_error(EINVAL));
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // The whole file is held in memory, so its size is capped first.
  if (size > kMaxModelArchiveBytes) return fail(system_error(EFBIG));

  std::vector<std::byte> bytes(size);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    // A short file only ends the loop; the vector is trimmed to the bytes actually read.
    if (n == 0) break;  // the file shrank while it was read: keep what is there
    done += static_cast<uint64_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace corvel::audio

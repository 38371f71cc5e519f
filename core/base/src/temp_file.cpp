/*
 * Makes scratch files and folders with unique names by drawing six characters from a 62-character
 * set and retrying on a name collision, up to kAttempts times. Files are opened with
 * O_CREAT|O_EXCL, so an existing file is never opened or truncated. is_temp_name recognises the
 * names that random_temp_name makes.
 */
#include "temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

namespace corvel {

namespace {
// 62^6 names: a run of collisions this long means something else is wrong.
constexpr int kAttempts = 100;
}  // namespace

std::string random_letters(size_t count) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread seeds its own generator once from random_device, so no locking is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string letters;
  for (size_t i = 0; i < count; ++i) letters += kChars[pick(rng)];
  return letters;
}

std::string random_temp_name() { return ".tmp" + random_letters(6); }

std::expected<std::filesystem::path, std::error_code> create_temp_folder_in(
    const std::filesystem::path& folder, std::string_view prefix) {
  int err = EEXIST;
  // The loop goes on only while the last failure was EEXIST; any other errno ends it at once and
  // is returned. If every attempt collides, the error returned is EEXIST.
  for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
    auto path = folder / (std::string(prefix) + random_letters(6));
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    err = errno;
  }
  return std::unexpected(std::error_code(err, std::generic_category()));
}

bool is_temp_name(std::string_view name) {
  // Length 10 is the 4 characters of ".tmp" plus 6 random ones; folder names made with another
  // prefix do not match.
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (const char c : name.substr(4)) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::expected<CreatedTemp, std::error_code> create_temp_in(const std::filesystem::path& folder) {
  int err = EEXIST;
  for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
    auto path = folder / random_temp_name();
    UniqueFd fd(file_io::ops().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (fd) return CreatedTemp{std::move(fd), std::move(path)};
    // errno is read right after the failed open, before anything else can change it.
    err = errno;
  }
  return std::unexpected(std::error_code(err, std::generic_category()));
}

}  // namespace corvel

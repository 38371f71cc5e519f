#include "temp_file.h"

#include <fcntl.h>

#include <cerrno>
#include <random>

namespace corvel {

std::string random_temp_name() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
  return name;
}

bool is_temp_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (const char c : name.substr(4)) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::expected<CreatedTemp, std::error_code> create_temp_in(const std::filesystem::path& folder) {
  // 62^6 names: a run of collisions this long means something else is wrong.
  constexpr int kAttempts = 100;
  int err = EEXIST;
  for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
    auto path = folder / random_temp_name();
    UniqueFd fd(file_io::ops().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (fd) return CreatedTemp{std::move(fd), std::move(path)};
    err = errno;
  }
  return std::unexpected(std::error_code(err, std::generic_category()));
}

}  // namespace corvel

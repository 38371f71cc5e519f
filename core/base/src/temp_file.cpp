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

std::expected<CreatedTemp, std::error_code> create_temp_in(const std::filesystem::path& folder) {
  // 62^6 names: a run of collisions this long means something else is wrong.
  constexpr int kAttempts = 100;
  int err = EEXIST;
  for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
    auto path = folder / random_temp_name();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return CreatedTemp{fd, std::move(path)};
    err = errno;
  }
  return std::unexpected(std::error_code(err, std::generic_category()));
}

}  // namespace corvel

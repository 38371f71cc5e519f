/*
 * Writes generated PNG fixtures and builds a reproducible RGB pattern for them; write_png reports
 * failure through gtest assertions, which return from write_png and leave the calling test to go
 * on.
 */
#include "support/png_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "corvel/image.h"

namespace corvel::test {

void write_png(const std::filesystem::path& path, const std::vector<uint8_t>& rgb,
               const std::optional<std::vector<uint8_t>>& alpha, uint32_t width, uint32_t height) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  auto written = image::encode_png(std::move(fd), path, rgb, image::alpha_view(alpha), width, height);
  ASSERT_TRUE(written) << written.error();
}

std::vector<uint8_t> gradient_rgb(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
      // The cast wraps each channel modulo 256: at x 40, y 0 red is 280, stored as 24.
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 5 + x * 3);
      p[2] = static_cast<uint8_t>((x ^ y) * 11);
    }
  }
  return rgb;
}

}  // namespace corvel::test

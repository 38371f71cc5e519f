// Writes small generated PNG files for the tests that open or export images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvel::test {

// A width x height PNG of the given planes (RGB, optional alpha); fails the test when it cannot.
void write_png(const std::filesystem::path& path, const std::vector<uint8_t>& rgb,
               const std::optional<std::vector<uint8_t>>& alpha, uint32_t width, uint32_t height);

// A reproducible RGB picture in which neighbouring pixels differ.
std::vector<uint8_t> gradient_rgb(uint32_t width, uint32_t height);

}  // namespace corvel::test

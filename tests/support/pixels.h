// Small generated pictures for the image tests: reproducible noise and flat fills.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace corvel::test {

// `count` reproducible pseudo-random bytes.
inline std::vector<uint8_t> noise_bytes(size_t count, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> out(count);
  for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
  return out;
}

}  // namespace corvel::test

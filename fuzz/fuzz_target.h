// The entry point every fuzz target defines: libFuzzer calls it with generated inputs (clang builds),
// and the replay driver calls it with each file of the seed corpus (every build), so the targets always
// compile and the seeds always pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace corvel::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace corvel::fuzz

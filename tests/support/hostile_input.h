// Hostile inputs shared by the readers' tests: documents nested far deeper than any record of ours.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel::test {

// `depth` arrays inside each other: "[[[...]]]". 100,000 levels (200 KB) used to overflow the stack.
inline std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `inner` inside `depth` objects: {"a":{"a":...inner...}}.
inline std::string nested_objects(size_t depth, std::string_view inner = "1") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += inner;
  out += std::string(depth, '}');
  return out;
}

}  // namespace corvel::test

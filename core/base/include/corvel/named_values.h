// Enumerations written as fixed JSON strings: the reader shared by the job records and the feature
// options, so that every refusal reads the same way.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvel::detail {

// The value whose name is at index i of `names` (names compared exactly, case significant). The error
// text names the value and the accepted names.
template <typename E, size_t N>
std::expected<E, std::string> parse_named(const nlohmann::ordered_json& value,
                                          const std::array<std::string_view, N>& names) {
  std::string accepted;
  for (size_t i = 0; i < N; ++i) accepted += (i ? ", `" : "`") + std::string(names[i]) + "`";
  if (!value.is_string()) {
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected one of " +
                           accepted);
  }
  const auto& text = value.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<E>(i);
  }
  return std::unexpected("unknown variant `" + text + "`, expected one of " + accepted);
}

}  // namespace corvel::detail

// Builds ustar archives byte by byte, so that tests can shape every header field a reader looks at.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::test {

class TarBuilder {
 public:
  // A member with the size field written as 11 zero-filled octal digits and a NUL.
  TarBuilder& add(std::string_view name, std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%011zo", data.size());
    return add_raw(name, std::string(size, 11) + '\0', data);
  }
  // A member whose name and size fields are taken as given (at most 100 and 12 bytes); the data follow,
  // zero-filled to the next block.
  TarBuilder& add_raw(std::string_view name, std::string_view size_field, std::string_view data) {
    std::string header(512, '\0');
    header.replace(0, name.size(), name);
    header.replace(124, size_field.size(), size_field);
    header.replace(257, 5, "ustar");
    bytes_ += header;
    bytes_ += data;
    bytes_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  TarBuilder& end_blocks(size_t count = 2) {
    bytes_.append(512 * count, '\0');
    return *this;
  }
  TarBuilder& truncate(size_t length) {
    bytes_.resize(length);
    return *this;
  }
  const std::string& text() const { return bytes_; }
  std::vector<std::byte> bytes() const {
    const auto* p = reinterpret_cast<const std::byte*>(bytes_.data());
    return {p, p + bytes_.size()};
  }

 private:
  std::string bytes_;
};

}  // namespace corvel::test

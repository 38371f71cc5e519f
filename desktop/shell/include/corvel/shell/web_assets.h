// The interface's build output compiled into the program: one brotli-compressed entry per file, keyed
// by its path below the build folder ("/index.html", "/assets/index-<hash>.js", ...).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::shell {

struct WebAsset {
  std::string_view key;
  std::span<const unsigned char> brotli;
  size_t size = 0;  // decompressed
};

// The table of this build (generated; empty when the interface was not built).
std::vector<WebAsset> web_assets();

// The file's bytes, decompressed; none when the entry does not decode to its recorded size.
std::optional<std::string> decompress(const WebAsset& asset);

}  // namespace corvel::shell

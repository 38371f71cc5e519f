// How the web view's requests for local files and embedded interface files are answered: addresses,
// byte ranges and media types; which local files it may load is the command layer's asset scope.
// Plain functions, so the rules are tested without a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel/app/asset_scope.h"
#include "corvel/platform/unique_fd.h"

namespace corvel::shell {

// The still percent-encoded path of an "asset://localhost/<percent-encoded path>" address (query and
// fragment dropped), as the asset scope reads it; none for an address of another form.
std::optional<std::string_view> asset_request_path(std::string_view uri);

// The address under which the web view loads `path` (the page's shim builds the same text).
std::string asset_uri_for_path(const std::filesystem::path& path);

// The key of the embedded interface file a request path asks for: "/" is "/index.html"; a query or
// fragment is dropped. None for a path that is not absolute.
std::optional<std::string> app_file_key(std::string_view request_path);

// The media type the web view is told for a file, by its extension.
std::string_view media_type_for(std::string_view path);

// One "Range" request header against a file of `size` bytes.
struct WholeFile {};      // no header, or one we answer with the whole file
struct Unsatisfiable {};  // 416: the range starts past the end
struct ByteRange {        // 206: bytes first..last, both included
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};
using RangeAnswer = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range. Several ranges, other units or a malformed
// header are answered with the whole file, as HTTP allows.
RangeAnswer parse_range(std::string_view header, uint64_t size);

// "bytes first-last/size"
std::string content_range(const ByteRange& range, uint64_t size);

// How one request for a local file is answered, by the "asset" scheme and by the media server alike.
struct FileAnswer {
  int status = 403;           // 200, 206, 416, or 403 (outside the scope, missing, not a regular file)
  platform::UniqueFd fd;      // open for reading (200 and 206)
  uint64_t size = 0;          // of the whole file
  uint64_t offset = 0;        // first byte to send
  uint64_t length = 0;        // bytes to send
  std::string content_range;  // for 206 and 416
  std::string_view media_type;
};

// Resolves the requested path (percent-encoded, as the address carries it) in the scope and opens it
// without blocking (a pipe or device is refused, never waited on), then applies the "Range" header
// (null: none).
FileAnswer answer_file_request(const app::AssetScope& scope, std::optional<std::string_view> requested,
                               const char* range_header);

}  // namespace corvel::shell

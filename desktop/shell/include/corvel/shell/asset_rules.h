// How the web view's requests for local files and embedded interface files are answered: addresses to
// paths, byte ranges, media types and the scope of local files it may load. Plain functions, so the
// rules are tested without a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel/platform/unique_fd.h"

namespace corvel::shell {

// The local path an "asset://localhost/<percent-encoded path>" address names, or none when the address
// is not of that form, does not decode to an absolute path, or holds a NUL byte.
std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri);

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

class AssetScope;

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

// Resolves the path in the scope and opens it without blocking (a pipe or device is refused, never
// waited on), then applies the "Range" header (null: none).
FileAnswer answer_file_request(const AssetScope& scope, const std::optional<std::filesystem::path>& requested,
                               const char* range_header);

// The local files the web view may load: everything under the fixed folders, plus single files the
// program allows while it runs (a video opened for playback); nothing is ever taken back out. Every
// check resolves the requested path (links, "..") first, so a link inside an allowed folder that
// points outside it is refused. Safe to use from several threads.
class AssetScope {
 public:
  explicit AssetScope(std::vector<std::filesystem::path> folders);

  // Allows one more file. Fails (with the system's error text) when the file cannot be resolved.
  std::optional<std::string> allow_file(const std::filesystem::path& path);

  // The resolved path of `requested` when the web view may load it, else none.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

 private:
  std::vector<std::filesystem::path> folders_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
};

}  // namespace corvel::shell

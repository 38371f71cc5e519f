/*
 * Decides whether a path the web view asks for may be served. The request is percent-decoded, must
 * be absolute and free of NUL bytes, is resolved to its real path, and must name a regular file.
 * It is allowed when that real path was added through allow_file, or when it lies strictly below
 * the real path of one of the scope's folders. AssetScope keeps its folders fixed from
 * construction and keeps the set of files under a mutex, which allow_file and resolve both take.
 */
#include "corvel/app/asset_scope.h"

#include <cstdlib>
#include <memory>

#include "corvel/platform/path_components.h"

namespace corvel::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two characters after it. For "a%4" (size 3, i=1), 1+2 >= 3, so the whole request
    // is refused instead of keeping the '%' as it stands.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F", high is 2 and low is 15, giving 2*16+15 = 47. Decoding comes before the path
    // checks, so an encoded separator is resolved like a plain one.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  // realpath with a null buffer returns an allocated string, which unique_ptr frees with
  // std::free. It fails for a path that does not exist, and it resolves symbolic links and ".."
  // away.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto names = platform::path_components(path).names;
  const auto prefix = platform::path_components(folder).names;
  // The path must be strictly longer than the folder, so the folder itself never counts. Whole
  // components are compared, so /a/bc is not inside /a/b.
  if (names.size() <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (names[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> asset_in_scope(std::string_view requested,
                                                    const std::vector<std::filesystem::path>& folders,
                                                    const std::set<std::filesystem::path>& files) {
  const auto decoded = percent_decode(requested);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  // A decoded %00 would cut the C string handed to realpath short, so any NUL refuses the request.
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  const auto resolved = real_path(*decoded);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*resolved, ec)) return std::nullopt;
  // files holds the real paths that allow_file stored, so this compares resolved path with
  // resolved path.
  if (files.contains(*resolved)) return resolved;
  for (const auto& folder : folders) {
    // Resolved at each request: a folder may appear after start-up (the thumbnails, with the first export).
    if (const auto real_folder = real_path(folder); real_folder && inside(*resolved, *real_folder))
      return resolved;
  }
  return std::nullopt;
}

AssetScope::AssetScope(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

std::optional<std::string> AssetScope::allow_file(const std::filesystem::path& path) {
  auto resolved = real_path(path);
  if (!resolved) return "cannot resolve " + path.string();
  std::lock_guard lock(mutex_);
  files_.insert(std::move(*resolved));
  return std::nullopt;
}

std::optional<std::filesystem::path> AssetScope::resolve(std::string_view requested) const {
  std::lock_guard lock(mutex_);
  return asset_in_scope(requested, folders_, files_);
}

}  // namespace corvel::app

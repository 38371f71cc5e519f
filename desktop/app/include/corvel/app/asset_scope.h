// The local files the web view may load: everything under the program's own fixed folders, and the
// single files allowed while it runs (each video opened for playback). Nothing is ever taken back out.
// The desktop shell asks `resolve` for every local file the page requests.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

// The file a request names, when the web view may load it: `requested` is the path as the page's
// address carries it (percent-encoded). It is decoded and resolved on the disk first (links followed,
// "." and ".." applied, repeated separators dropped), and only the real path is matched: it must lie
// inside one of the real `folders` or be one of `files`, which hold real paths. None for anything
// else: a malformed escape, a NUL byte, a relative or missing path, a link leading out of the set.
std::optional<std::filesystem::path> asset_in_scope(std::string_view requested,
                                                    const std::vector<std::filesystem::path>& folders,
                                                    const std::set<std::filesystem::path>& files);

// The scope as the shell keeps it. Safe to use from several threads.
class AssetScope {
 public:
  explicit AssetScope(std::vector<std::filesystem::path> folders);

  // Allows one more file, by its real path at this moment: replacing it by a link later does not
  // widen the scope. Fails with the system's words when the file cannot be resolved.
  std::optional<std::string> allow_file(const std::filesystem::path& path);
  std::optional<std::filesystem::path> resolve(std::string_view requested) const;

 private:
  const std::vector<std::filesystem::path> folders_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
};

}  // namespace corvel::app

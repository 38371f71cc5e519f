// The local video file the web view may play. Allowing is cumulative: a file allowed once stays
// loadable until the program ends; the scope only remembers the one it allowed last.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace corvel::app {

class AppHandle;

class PlaybackAssetScope {
 public:
  // Remembers `path` after allowing it in the web view (none: remembers nothing and allows nothing
  // new). A file the web view refuses is the shell's error, and then no path is remembered.
  std::expected<void, std::string> set(const AppHandle& app,
                                       const std::optional<std::filesystem::path>& path);
  std::optional<std::filesystem::path> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> current_;
};

}  // namespace corvel::app

/*
 * Keeps one playback asset path under a mutex: set clears the old path first, so a null or refused
 * path leaves none current, and stores a path only once the system allows it.
 */
#include "corvel/app/playback_scope.h"

#include "corvel/app/transport.h"

namespace corvel::app {

std::expected<void, std::string> PlaybackAssetScope::set(const AppHandle& app,
                                                         const std::optional<std::filesystem::path>& path) {
  std::lock_guard lock(mutex_);
  current_.reset();
  if (!path) return {};
  if (auto allowed = app.system().allow_asset(*path); !allowed) return allowed;
  current_ = path;
  return {};
}

std::optional<std::filesystem::path> PlaybackAssetScope::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace corvel::app

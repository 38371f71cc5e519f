// Where the operating system keeps a user's folders. On Linux: the XDG base and user folders; a macOS
// port replaces this file's implementation only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::platform {

// Reads one environment variable (none when absent). Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

struct AppDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path logs;
};

// The program's per-user data, cache and log folders. Fails when neither an absolute XDG value nor
// an absolute HOME gives a folder: the temp folder inside the cache is emptied recursively, so a
// guess such as "." or "/" is never acceptable.
std::expected<AppDirs, std::string> app_dirs(const EnvLookup& env);

// The absolute HOME, or none.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env);

// The user's folders the studios export into.
enum class UserFolder { Pictures, Videos, Music };

// The user's Pictures, Videos or Music folder, as the user's folder settings name it; else that name
// inside the home folder; else ".".
std::filesystem::path media_dir(UserFolder folder, const EnvLookup& env);

}  // namespace corvel::platform

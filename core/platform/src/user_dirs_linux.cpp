#include <cstdlib>
#include <fstream>

#include "corvel/platform/path_components.h"
#include "corvel/platform/user_dirs.h"

namespace corvel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppId = "studio.corvel.app";

// An XDG variable counts only when it holds an absolute path; relative values are ignored.
std::optional<fs::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> base_dir(const EnvLookup& env, std::string_view xdg_name,
                                 std::string_view home_relative) {
  if (auto dir = absolute_var(env, xdg_name)) return dir;
  if (auto home = home_dir(env)) return *home / home_relative;
  return std::nullopt;
}

struct MediaNames {
  std::string_view key;       // the entry of the user's folder settings
  std::string_view fallback;  // the folder inside the home folder when there is none
};

MediaNames media_names(UserFolder folder) {
  switch (folder) {
    case UserFolder::Pictures:
      return {"XDG_PICTURES_DIR", "Pictures"};
    case UserFolder::Videos:
      return {"XDG_VIDEOS_DIR", "Videos"};
    case UserFolder::Music:
      return {"XDG_MUSIC_DIR", "Music"};
  }
  return {"XDG_PICTURES_DIR", "Pictures"};
}

// One entry of "user-dirs.dirs": lines of the form KEY="$HOME/Name" or KEY="/absolute/path", read the
// way the desktop's own tools read them (a "$HOME" prefix, else an absolute path; no other expansion).
std::optional<fs::path> user_dir_entry(const fs::path& file, std::string_view key,
                                       const std::optional<fs::path>& home) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view p = line;
    auto skip_blanks = [&p] {
      while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    };
    skip_blanks();
    if (!p.starts_with(key)) continue;
    p.remove_prefix(key.size());
    skip_blanks();
    if (p.empty() || p.front() != '=') continue;
    p.remove_prefix(1);
    skip_blanks();
    if (p.empty() || p.front() != '"') continue;
    p.remove_prefix(1);
    const size_t close = p.rfind('"');
    if (close == std::string_view::npos) continue;
    p = p.substr(0, close);
    bool relative = false;
    if (p.starts_with("$HOME")) {
      p.remove_prefix(5);
      relative = true;
    } else if (p.empty() || p.front() != '/') {
      continue;
    }
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (relative) {
      if (!home) continue;
      while (!p.empty() && p.front() == '/') p.remove_prefix(1);
      found = p.empty() ? *home : *home / p;
    } else {
      found = fs::path(p);
    }
  }
  return found;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_dir(const EnvLookup& env) { return absolute_var(env, "HOME"); }

std::expected<AppDirs, std::string> app_dirs(const EnvLookup& env) {
  const auto data = base_dir(env, "XDG_DATA_HOME", ".local/share");
  const auto cache = base_dir(env, "XDG_CACHE_HOME", ".cache");
  const auto state = base_dir(env, "XDG_STATE_HOME", ".local/state");
  if (!data || !cache || !state) {
    return std::unexpected("no home folder: HOME is not set to an absolute path");
  }
  return AppDirs{*data / kAppId, *cache / kAppId, *state / kAppId / "logs"};
}

fs::path media_dir(UserFolder folder, const EnvLookup& env) {
  const auto names = media_names(folder);
  const auto home = home_dir(env);
  if (const auto config = base_dir(env, "XDG_CONFIG_HOME", ".config")) {
    auto dir = user_dir_entry(*config / "user-dirs.dirs", names.key, home);
    // A user folder that is the home folder itself means the user switched that folder off.
    if (dir && !(home && same_path(*dir, *home))) return *dir;
  }
  if (home) return *home / names.fallback;
  return ".";
}

}  // namespace corvel::platform

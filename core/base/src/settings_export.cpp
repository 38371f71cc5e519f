#include "settings_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "corvel/platform/path_components.h"
#include "corvel/platform/user_dirs.h"
#include "corvel/settings.h"
#include "corvel/text.h"
#include "temp_file.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExportFolderName = "Corvel Studio";

using platform::path_components;

// The folder a path lies in, or none for the root and the empty path; a single relative name has the
// empty path as its parent, which is never a folder.
std::optional<fs::path> parent_of(const fs::path& path) {
  const platform::PathComponents c = path_components(path);
  if (c.names.empty()) return std::nullopt;
  std::string parent = c.absolute ? "/" : "";
  for (size_t i = 0; i + 1 < c.names.size(); ++i) {
    if (i > 0) parent += '/';
    parent += c.names[i];
  }
  return fs::path(parent);
}

// The last component as shown to the user; "folder" when there is none or it is not valid UTF-8.
std::string display_name(const fs::path& path) {
  const platform::PathComponents c = path_components(path);
  if (c.names.empty() || c.names.back() == "." || c.names.back() == "..") return "folder";
  if (!text::is_utf8(c.names.back())) return "folder";
  return c.names.back();
}

std::string notice_for(const fs::path& path) {
  return "Your export folder isn't available. Saving to " + display_name(path) + " instead.";
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder to try a scratch file in for a candidate: the candidate itself when it is a folder, its
// immediate parent when the candidate does not exist yet; none when it cannot be used.
std::optional<fs::path> probe_folder(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return candidate;
    return std::nullopt;  // a file, say
  }
  const auto parent = parent_of(candidate);
  if (parent && is_folder(*parent)) return parent;
  return std::nullopt;
}

}  // namespace

namespace detail {

bool can_create_file_in(const fs::path& folder) {
  auto created = create_temp_in(folder);
  if (!created) return false;
  created->fd.close();
  ::unlink(created->path.c_str());
  return true;
}

ResolvedFolder resolve_export_folder_with(Module studio, const Settings& settings,
                                          const std::optional<fs::path>& override_folder,
                                          const fs::path& media_dir,
                                          const std::function<bool(const fs::path&)>& writable) {
  const fs::path default_folder = media_dir / kExportFolderName;
  std::vector<fs::path> candidates;
  if (override_folder) {
    candidates.push_back(*override_folder);
  } else if (const auto& chosen = settings.export_folders.of(studio)) {
    candidates.emplace_back(*chosen);
  } else {
    candidates.push_back(default_folder);
  }
  for (const auto& next : {default_folder, media_dir}) {
    if (!platform::same_path(candidates.back(), next)) candidates.push_back(next);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto probe = probe_folder(candidates[i]);
    if (!probe || !writable(*probe)) continue;
    const bool fallback = i > 0;
    return ResolvedFolder{candidates[i], fallback ? std::optional(notice_for(candidates[i])) : std::nullopt,
                          fallback};
  }
  // Nothing is writable: the export will fail later, in the folder the user knows best.
  return ResolvedFolder{media_dir, notice_for(media_dir), true};
}

}  // namespace detail

namespace {

// The user's folder each studio exports into.
platform::UserFolder user_folder_of(Module studio) {
  switch (studio) {
    case Module::Image:
      return platform::UserFolder::Pictures;
    case Module::Video:
      return platform::UserFolder::Videos;
    case Module::Audio:
      return platform::UserFolder::Music;
  }
  return platform::UserFolder::Pictures;
}

}  // namespace

fs::path default_media_dir(Module studio) {
  return platform::media_dir(user_folder_of(studio), platform::process_env);
}

fs::path default_export_folder(Module studio) { return default_media_dir(studio) / kExportFolderName; }

ExportFolderPaths Settings::export_folder_paths() const {
  auto effective = [this](Module studio) {
    if (const auto& chosen = export_folders.of(studio)) return *chosen;
    return text::utf8_lossy(default_export_folder(studio).native());
  };
  return ExportFolderPaths{effective(Module::Image), effective(Module::Video), effective(Module::Audio)};
}

ResolvedFolder resolve_export_folder(Module studio, const Settings& settings,
                                     const std::optional<fs::path>& override_folder) {
  return detail::resolve_export_folder_with(studio, settings, override_folder, default_media_dir(studio),
                                            detail::can_create_file_in);
}

Result<> ensure_export_destination(const fs::path& folder) {
  if (is_folder(folder)) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);  // 0777 before the file-creation mask
  if (ec || !is_folder(folder)) return fail(AppError::make(ErrorCode::WriteDenied));
  return {};
}

}  // namespace corvel

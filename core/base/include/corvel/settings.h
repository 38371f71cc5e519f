// The user's persisted preferences ("settings.json" in the data folder) and the export folders of the
// three studios. Loading never fails (a missing or damaged file gives the defaults); saving goes
// through the atomic JSON writer.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/errors.h"
#include "corvel/jobs_records.h"

namespace corvel {

// A required update announced by the service API, kept until it is installed or withdrawn.
struct ForcedUpdateRecord {
  std::string required_version;
  std::string latest_version;
  std::string url;  // the download page, already approved

  // {"requiredVersion":..,"latestVersion":..,"url":..}
  nlohmann::ordered_json to_json() const;
  bool operator==(const ForcedUpdateRecord&) const = default;
};

// The folder the user chose for each studio, stored exactly as it arrived (the empty text included).
struct ExportFolders {
  std::optional<std::string> image;
  std::optional<std::string> video;
  std::optional<std::string> audio;

  const std::optional<std::string>& of(Module studio) const;
  std::optional<std::string>& of(Module studio);
  bool operator==(const ExportFolders&) const = default;
};

// The folder each studio really exports into when nothing is probed: the chosen one or the default.
struct ExportFolderPaths {
  std::string image;
  std::string video;
  std::string audio;
  bool operator==(const ExportFolderPaths&) const = default;
};

// One studio's folder in a patch: none keeps it, a contained none clears it, a text sets it.
using FolderChange = std::optional<std::optional<std::string>>;

struct ExportFoldersPatch {
  FolderChange image;
  FolderChange video;
  FolderChange audio;
};

// A partial change sent by the interface; a value of the wrong type refuses the whole patch.
struct SettingsPatch {
  std::optional<ExportFoldersPatch> export_folders;
  std::optional<Module> last_studio;
  std::optional<bool> models_card_dismissed;

  static std::expected<SettingsPatch, std::string> from_json(const nlohmann::ordered_json& value);
};

// The single export folder of earlier versions: {"mode":"original"} or {"mode":"fixed","path":..}.
struct LegacyExportFolder {
  std::optional<std::string> fixed_path;  // none: the "original" form
};

// "settings.json" as read; every key optional.
struct SettingsRaw {
  std::optional<ExportFolders> export_folders;
  std::optional<LegacyExportFolder> export_folder;
  std::optional<Module> last_studio;
  std::optional<bool> models_card_dismissed;
  std::optional<ForcedUpdateRecord> forced_update;

  // Refuses text that is not one JSON value, wrong types, unknown studio or mode names, a key given
  // twice and an incomplete forced-update record. Unknown keys are skipped.
  static std::expected<SettingsRaw, std::string> parse(std::string_view bytes);
};

struct Settings {
  ExportFolders export_folders;
  Module last_studio = Module::Image;
  bool models_card_dismissed = false;
  std::optional<ForcedUpdateRecord> forced_update;

  // The settings in the file, or the defaults when it is missing, unreadable (not a regular file, larger
  // than 1 MiB) or damaged. Never writes the file; called at start-up, it removes the temporary files a
  // killed settings write left beside it.
  static Settings load(const std::filesystem::path& path);
  static Settings from_raw(SettingsRaw raw);

  // Writes the file form (mode 0600) through the atomic writer; the settings are not changed.
  Result<> save(const std::filesystem::path& path) const;

  // A copy with the patch applied; the forced-update record is always kept.
  Settings patched(SettingsPatch patch) const;
  Settings with_forced_update(std::optional<ForcedUpdateRecord> record) const;

  // The file form: "exportFolders", "lastStudio", "modelsCardDismissed"[, "forcedUpdate"].
  nlohmann::ordered_json to_file_json() const;
  // The interface form: "exportFolders", "exportFolderPaths", "lastStudio", "modelsCardDismissed".
  nlohmann::ordered_json to_wire_json() const;

  // Each studio's chosen folder, else its default export folder; the disk is not consulted.
  ExportFolderPaths export_folder_paths() const;

  bool operator==(const Settings&) const = default;
};

// The studio's media folder (Pictures, Videos, Music) as the system names it, else that name in the
// home folder, else ".".
std::filesystem::path default_media_dir(Module studio);
// The media folder joined with "Corvel Studio".
std::filesystem::path default_export_folder(Module studio);

struct ResolvedFolder {
  std::filesystem::path path;         // may not exist yet: `ensure_export_destination` creates it
  std::optional<std::string> notice;  // set when a fallback was taken
  bool fallback = false;
  bool operator==(const ResolvedFolder&) const = default;
};

// The folder an export of this studio can really be written to: the override, else the chosen folder,
// else the default export folder; then the default export folder and the media folder as fallbacks.
// Never fails: when nothing is writable it answers the media folder with a notice.
ResolvedFolder resolve_export_folder(Module studio, const Settings& settings,
                                     const std::optional<std::filesystem::path>& override_folder);

// Creates the export folder (with missing parents) right before a file is written into it.
Result<> ensure_export_destination(const std::filesystem::path& folder);

}  // namespace corvel

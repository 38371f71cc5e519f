/*
 * Reads, patches and writes user settings kept as a JSON file. Settings::load reads the file
 * within a size cap, and SettingsRaw::parse refuses text that is not JSON or has duplicate keys.
 * read_raw then turns each record into optional fields, and from_raw fills in defaults and spreads
 * the old single folder over all three studios. Any failure during load yields default Settings.
 * SettingsPatch::from_json reads a partial update that patched applies to a copy; to_file_json
 * gives the stored form, and to_wire_json the outgoing form with export_folder_paths added.
 */
#include "corvel/settings.h"

#include <array>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include "corvel/atomic_json.h"
#include "corvel/file_io.h"
#include "corvel/strict_json.h"

namespace corvel {
namespace {

using Json = nlohmann::ordered_json;
// Either the value read or the error text that explains the refusal.
template <typename T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// For example, a number where a string belongs gives "invalid type: number, expected null or a
// string".
std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
}

// The values of a record's known keys. As everywhere in the reader, an array holding the values in
// the record's key order stands for the object, and keys it does not know are skipped.
template <size_t N>
Read<std::array<const Json*, N>> fields_of(const Json& value, const std::array<std::string_view, N>& keys,
                                           std::string_view record) {
  // Slots start null, so a key that is absent reads as nullptr. In the array form, element i fills
  // key i, and a shorter array leaves the rest absent: ["a","b"] as ExportFolders sets image and
  // video but leaves audio absent. Four elements would give "invalid length 4 for struct
  // ExportFolders".
  std::array<const Json*, N> fields{};
  if (value.is_object()) {
    for (size_t i = 0; i < N; ++i) {
      const auto it = value.find(std::string(keys[i]));
      if (it != value.end()) fields[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() > N)
      return refuse("invalid length " + std::to_string(value.size()) + " for " + std::string(record));
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else {
    return refuse(invalid_type(value, record));
  }
  return fields;
}

// A string or null; absent counts as null.
Read<std::optional<std::string>> optional_string(const Json* value) {
  // An absent value and null both read as no folder.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return refuse(invalid_type(*value, "null or a string"));
  return value->get<std::string>();
}

// The reader's wording of a field that breaks the rules.
std::string field_message(const json::FieldError& e) {
  // For a missing key the message reads, for example, "missing field `path`".
  if (e.kind == json::FieldError::Missing) return "missing field `" + e.key + "`";
  return "invalid type: " + std::string(e.type_name) + ", expected " + std::string(e.expected);
}

Read<std::string> required_string(const Json* value, std::string_view key) {
  if (value == nullptr) return refuse(field_message({json::FieldError::Missing, std::string(key), {}, {}}));
  auto text = json::as_string(*value, key);
  if (!text) return refuse(field_message(text.error()));
  return std::move(*text);
}

Read<std::optional<bool>> optional_bool(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The key is left empty because field_message's type-error wording does not use it.
  const auto flag = json::as_bool(*value, "");
  if (!flag) return refuse(field_message(flag.error()));
  return *flag;
}

Read<std::optional<Module>> optional_studio(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto studio = parse_module(*value);
  if (!studio) return refuse(studio.error());
  return *studio;
}

// "lastStudio" and "modelsCardDismissed" read the same in the file and in a patch.
Read<std::pair<std::optional<Module>, std::optional<bool>>> read_studio_and_card(const Json* studio,
                                                                                 const Json* dismissed) {
  // The studio is read first, so when both values are wrong, its error is the one reported.
  auto last = optional_studio(studio);
  if (!last) return refuse(last.error());
  auto card = optional_bool(dismissed);
  if (!card) return refuse(card.error());
  return std::pair(*last, *card);
}

constexpr std::array<std::string_view, 3> kFolderKeys = {"image", "video", "audio"};

Read<ExportFolders> read_export_folders(const Json& value) {
  const auto fields = fields_of(value, kFolderKeys, "struct ExportFolders");
  if (!fields) return refuse(fields.error());
  ExportFolders folders;
  // The slots follow kFolderKeys' order, so fields[i] lands in the matching folder.
  std::array<std::optional<std::string>*, 3> slots = {&folders.image, &folders.video, &folders.audio};
  for (size_t i = 0; i < 3; ++i) {
    auto path = optional_string((*fields)[i]);
    if (!path) return refuse(path.error());
    *slots[i] = std::move(*path);
  }
  return folders;
}

Read<LegacyExportFolder> read_legacy_folder(const Json& value) {
  const auto fields =
      fields_of(value, std::array<std::string_view, 2>{"mode", "path"}, "enum LegacyExportFolder");
  if (!fields) return refuse(fields.error());
  const auto mode = required_string((*fields)[0], "mode");
  if (!mode) return refuse(mode.error());
  // "original" yields a record with no fixed path; any "path" given beside it is ignored. "fixed"
  // requires the path, so {"mode":"fixed"} is refused with "missing field `path`".
  if (*mode == "original") return LegacyExportFolder{};
  if (*mode != "fixed") return refuse("unknown variant `" + *mode + "`, expected `original` or `fixed`");
  auto path = required_string((*fields)[1], "path");
  if (!path) return refuse(path.error());
  return LegacyExportFolder{std::move(*path)};
}

Read<ForcedUpdateRecord> read_forced_update(const Json& value) {
  constexpr std::array<std::string_view, 3> keys = {"requiredVersion", "latestVersion", "url"};
  const auto fields = fields_of(value, keys, "struct ForcedUpdateRecord");
  if (!fields) return refuse(fields.error());
  std::array<std::string, 3> texts;
  for (size_t i = 0; i < 3; ++i) {
    auto text = required_string((*fields)[i], keys[i]);
    if (!text) return refuse(text.error());
    texts[i] = std::move(*text);
  }
  // The three texts are all required; the first one missing or of the wrong type ends the read.
  return ForcedUpdateRecord{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

Read<SettingsRaw> read_raw(const Json& value) {
  constexpr std::array<std::string_view, 5> keys = {"exportFolders", "exportFolder", "lastStudio",
                                                    "modelsCardDismissed", "forcedUpdate"};
  const auto fields = fields_of(value, keys, "struct SettingsRaw");
  if (!fields) return refuse(fields.error());
  const auto& [folders, legacy, studio, dismissed, forced] = *fields;
  SettingsRaw raw;
  // "exportFolders" must be an object when present: null is a wrong type here.
  if (folders != nullptr) {
    auto read = read_export_folders(*folders);
    if (!read) return refuse(read.error());
    raw.export_folders = std::move(*read);
  }
  // Unlike exportFolders, a null legacy folder counts as absent.
  if (legacy != nullptr && !legacy->is_null()) {
    auto read = read_legacy_folder(*legacy);
    if (!read) return refuse(read.error());
    raw.export_folder = std::move(*read);
  }
  const auto studio_and_card = read_studio_and_card(studio, dismissed);
  if (!studio_and_card) return refuse(studio_and_card.error());
  std::tie(raw.last_studio, raw.models_card_dismissed) = *studio_and_card;
  if (forced != nullptr && !forced->is_null()) {
    auto read = read_forced_update(*forced);
    if (!read) return refuse(read.error());
    raw.forced_update = std::move(*read);
  }
  return raw;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// All three keys are always written, with null for an unset folder.
Json folders_json(const ExportFolders& folders) {
  Json j = Json::object();
  j["image"] = optional_text(folders.image);
  j["video"] = optional_text(folders.video);
  j["audio"] = optional_text(folders.audio);
  return j;
}

// A settings file holds three folders and a few flags; a larger file is damaged (and would be slow to
// read).
constexpr uint64_t kMaxSettingsFileSize = 1024 * 1024;

// An empty change keeps the folder; otherwise its content, a text or nothing, replaces it.
void apply(FolderChange change, std::optional<std::string>& folder) {
  if (change) folder = std::move(*change);
}

}  // namespace

nlohmann::ordered_json ForcedUpdateRecord::to_json() const {
  Json j = Json::object();
  j["requiredVersion"] = required_version;
  j["latestVersion"] = latest_version;
  j["url"] = url;
  return j;
}

// Image, and any value outside the listed ones, falls back to the image folder.
const std::optional<std::string>& ExportFolders::of(Module studio) const {
  switch (studio) {
    case Module::Video:
      return video;
    case Module::Audio:
      return audio;
    case Module::Image:
      break;
  }
  return image;
}

std::optional<std::string>& ExportFolders::of(Module studio) {
  // Reuses the const switch; casting away const is sound here because `*this` is not const.
  return const_cast<std::optional<std::string>&>(std::as_const(*this).of(studio));
}

// Only three keys can be patched; forcedUpdate and the old exportFolder are skipped like unknown
// keys. A null exportFolders means no change here, where read_raw refuses it.
std::expected<SettingsPatch, std::string> SettingsPatch::from_json(const nlohmann::ordered_json& value) {
  constexpr std::array<std::string_view, 3> keys = {"exportFolders", "lastStudio", "modelsCardDismissed"};
  const auto fields = fields_of(value, keys, "struct SettingsPatch");
  if (!fields) return refuse(fields.error());
  const auto& [folders, studio, dismissed] = *fields;
  SettingsPatch patch;
  if (folders != nullptr && !folders->is_null()) {
    const auto entries = fields_of(*folders, kFolderKeys, "struct ExportFoldersPatch");
    if (!entries) return refuse(entries.error());
    ExportFoldersPatch change;
    std::array<FolderChange*, 3> slots = {&change.image, &change.video, &change.audio};
    for (size_t i = 0; i < 3; ++i) {
      const Json* entry = (*entries)[i];
      if (entry == nullptr) continue;  // absent: keep
      auto path = optional_string(entry);
      if (!path) return refuse(path.error());
      *slots[i] = std::move(*path);  // null clears, a text sets
    }
    patch.export_folders = std::move(change);
  }
  const auto studio_and_card = read_studio_and_card(studio, dismissed);
  if (!studio_and_card) return refuse(studio_and_card.error());
  std::tie(patch.last_studio, patch.models_card_dismissed) = *studio_and_card;
  return patch;
}

std::expected<SettingsRaw, std::string> SettingsRaw::parse(std::string_view bytes) {
  // The JSON library keeps the last of two equal keys without a word; a file with a key given twice
  // is damaged.
  auto value = json::parse_strict(bytes);
  if (!value) {
    // Duplicate keys are reported with their own message, not as a general parse failure.
    if (value.error().fault == json::ReadFault::Duplicate) return refuse("duplicate key");
    return refuse("not a JSON document");
  }
  return read_raw(*value);
}

Settings Settings::load(const std::filesystem::path& path) {
  // A write the program was killed in leaves its temporary file beside the settings; this is the first
  // look at the folder since.
  if (path.has_parent_path()) remove_leftover_temps(path.parent_path());
  // Any read failure, such as a missing file or one larger than 1 MiB, falls back to default
  // settings.
  const auto bytes = file_io::read_regular_file(path, kMaxSettingsFileSize);
  if (!bytes) return {};
  auto raw = SettingsRaw::parse(*bytes);
  if (!raw) return {};
  return from_raw(std::move(*raw));
}

Settings Settings::from_raw(SettingsRaw raw) {
  Settings s;
  if (raw.export_folders) s.export_folders = std::move(*raw.export_folders);
  // The single folder of earlier versions applies to all three studios.
  if (raw.export_folder && raw.export_folder->fixed_path) {
    // When a file has both forms, the old fixed folder replaces whatever exportFolders held.
    const auto& path = *raw.export_folder->fixed_path;
    s.export_folders = ExportFolders{path, path, path};
  }
  // A missing studio defaults to Image, and a missing card flag to false.
  s.last_studio = raw.last_studio.value_or(Module::Image);
  s.models_card_dismissed = raw.models_card_dismissed.value_or(false);
  s.forced_update = std::move(raw.forced_update);
  return s;
}

Result<> Settings::save(const std::filesystem::path& path) const { return atomic_json(path, to_file_json()); }

// Works on a copy: forced_update and every field the patch leaves out keep their current values.
Settings Settings::patched(SettingsPatch patch) const {
  Settings s = *this;
  if (patch.export_folders) {
    apply(std::move(patch.export_folders->image), s.export_folders.image);
    apply(std::move(patch.export_folders->video), s.export_folders.video);
    apply(std::move(patch.export_folders->audio), s.export_folders.audio);
  }
  if (patch.last_studio) s.last_studio = *patch.last_studio;
  if (patch.models_card_dismissed) s.models_card_dismissed = *patch.models_card_dismissed;
  return s;
}

Settings Settings::with_forced_update(std::optional<ForcedUpdateRecord> record) const {
  Settings s = *this;
  s.forced_update = std::move(record);
  return s;
}

// forcedUpdate is written only when set, and the old exportFolder key is never written, so saving
// a file in the old form stores three folders instead.
nlohmann::ordered_json Settings::to_file_json() const {
  Json j = Json::object();
  j["exportFolders"] = folders_json(export_folders);
  j["lastStudio"] = std::string(to_string(last_studio));
  j["modelsCardDismissed"] = models_card_dismissed;
  if (forced_update) j["forcedUpdate"] = forced_update->to_json();
  return j;
}

// Unlike the file form, this leaves out forcedUpdate.
nlohmann::ordered_json Settings::to_wire_json() const {
  const auto paths = export_folder_paths();
  Json j = Json::object();
  j["exportFolders"] = folders_json(export_folders);
  j["exportFolderPaths"] = Json{{"image", paths.image}, {"video", paths.video}, {"audio", paths.audio}};
  j["lastStudio"] = std::string(to_string(last_studio));
  j["modelsCardDismissed"] = models_card_dismissed;
  return j;
}

}  // namespace corvel

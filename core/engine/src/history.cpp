#include "corvel/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <set>

#include "corvel/atomic_json.h"
#include "corvel/audio_peaks.h"
#include "corvel/file_io.h"
#include "corvel/logging.h"
#include "corvel/strict_json.h"
#include "corvel/text.h"

namespace corvel::history {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }
std::string name_text(const fs::path& path) { return text::utf8_lossy(path.filename().native()); }

// Following links, as the history shows a file the user can open.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// ---- Reading ----

// Reads the fields of one object by the history file's rules; a field that breaks them reads as a
// default value, and the first violation is kept.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  const Json* optional(std::string_view key) const { return json::find(object_, key); }
  const Json& any(std::string_view key) {
    static const Json kNull;
    const auto value = json::required(object_, key);
    if (!value) violate(value.error());
    return value ? **value : kNull;
  }
  std::string text(std::string_view key) { return kept(json::string_field(object_, key), std::string{}); }
  bool flag(std::string_view key) { return kept(json::bool_field(object_, key), false); }
  // An integer without fraction or exponent (those are read as floating point) that fits `max`.
  uint64_t number(std::string_view key, uint64_t max) {
    const Json& value = any(key);
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() == 0)
      return 0;  // "-0"
    auto n = json::as_unsigned(value, key, max);
    if (!n) violate("invalid value for", key);
    return n.value_or(0);
  }
  template <typename T>
  T parsed(std::string_view key, std::expected<T, std::string> (*parse)(const Json&)) {
    auto value = parse(any(key));
    if (value) return *value;
    violate("invalid value for", key);
    return T{};
  }
  void violate(std::string_view what, std::string_view key) {
    if (!error_) error_ = std::string(what) + " `" + std::string(key) + "`";
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void violate(const json::FieldError& e) {
    violate(e.kind == json::FieldError::Missing ? "missing field" : "invalid type for", e.key);
  }
  template <typename T>
  T kept(json::Field<T> field, T fallback) {
    if (field) return std::move(*field);
    violate(field.error());
    return fallback;
  }

  const Json& object_;
  std::optional<std::string> error_;
};

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

std::expected<DisplayImage, std::string> read_display_image(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type for `thumbnail`");
  FieldReader in(value);
  DisplayImage out{in.text("url"), static_cast<uint32_t>(in.number("width", kU32)),
                   static_cast<uint32_t>(in.number("height", kU32))};
  if (in.error()) return std::unexpected(*in.error());
  return out;
}

// Which objects of the history file may not repeat a key: the entries and their thumbnails. The
// recorded options are kept as any JSON value and are not looked into.
bool checked_for_duplicates(json::Place place) {
  const bool in_entry = !place.empty() && !place[0];
  if (place.size() == 1) return in_entry;
  return place.size() == 2 && in_entry && place[1] == "thumbnail";
}

// ---- Files ----

// No history of 500 entries comes near this; a larger file is damaged (and would be slow to read).
constexpr uint64_t kMaxHistoryFileSize = 16 * 1024 * 1024;

fs::path backup_path(const fs::path& file, unsigned n) {
  fs::path out = file;
  out += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
  return out;
}

// A name backup_path gives: "exports.json.bak", or "exports.json.bak." and a number from 2 written
// without leading zeros.
bool is_backup_name(std::string_view name) {
  constexpr std::string_view kBackup = "exports.json.bak";
  if (!name.starts_with(kBackup)) return false;
  name.remove_prefix(kBackup.size());
  if (name.empty()) return true;
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (name.empty() || name.size() > 9 || name.front() == '0' || name == "1") return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a name is there at all, a link whose target is gone (a drive not mounted) included. A name
// that cannot be looked at counts as there.
bool name_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A history file that cannot be used is kept for the user under the first free backup name. An older
// backup is never replaced: a file that was unreadable only for a moment (permissions, an I/O error)
// may be the only copy of the history.
void move_aside(const fs::path& file) {
  constexpr unsigned kLastBackup = 10000;
  for (unsigned n = 1; n <= kLastBackup; ++n) {
    const fs::path target = backup_path(file, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return;
    // A file system without the no-replace rename: a hard link refuses an existing name just the same.
    if (::link(file.c_str(), target.c_str()) == 0) {
      ::unlink(file.c_str());
      return;
    }
    if (errno != EEXIST) return;
  }
}

Json list_json(const std::vector<HistoryEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

// The thumbnail of a recording in progress: deleted unless the entry that names it was stored.
class PendingThumbnail {
 public:
  explicit PendingThumbnail(fs::path path) : path_(std::move(path)) {}
  ~PendingThumbnail() {
    if (!kept_) remove_quietly(path_);
  }
  PendingThumbnail(const PendingThumbnail&) = delete;
  PendingThumbnail& operator=(const PendingThumbnail&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// ---- The thumbnails folder ----

// A recording writes its thumbnail before the history file names it, and the start-up sweep removes
// every thumbnail no entry names. The two are kept apart by an advisory lock on the thumbnails folder
// itself, which another store on the same folder (another process) sees too: a recording holds it
// shared from before its thumbnail is written until the history file names it or the thumbnail is
// deleted; the sweep takes it alone, only when it is free at once, and reads the history file after.
UniqueFd hold_thumbs_folder(const fs::path& thumbs) {
  UniqueFd fd(::open(thumbs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without the lock only a sweep running at this very moment could take the new thumbnail.
  if (fd) (void)file_io::lock(fd.get(), LOCK_SH);
  return fd;
}

// The sweep of the thumbnails folder at load: files a killed recording left behind (a thumbnail whose
// entry was never written, a half-written JPEG). Only regular files directly in the folder go; links
// (never followed), folders and everything outside it stay.
class ThumbsSweep {
 public:
  explicit ThumbsSweep(const fs::path& folder) {
    const UniqueFd history(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!history) return;
    UniqueFd thumbs(::openat(history.get(), "thumbs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!thumbs) return;
    if (file_io::lock(thumbs.get(), LOCK_EX | LOCK_NB) != 0) return;  // a recording is under way: next time
    dir_.reset(::fdopendir(thumbs.get()));
    if (dir_) thumbs.release();
  }

  // Whether the sweep may run: the folder is there and no recording is under way.
  bool active() const { return dir_ != nullptr; }

  // Removes every regular file whose name is not among `named`.
  void remove_unnamed(const std::set<std::string, std::less<>>& named) {
    if (!dir_) return;
    const int fd = ::dirfd(dir_.get());
    while (const dirent* item = ::readdir(dir_.get())) {
      const std::string_view name = item->d_name;
      if (name == "." || name == ".." || named.contains(name)) continue;
      struct stat st {};
      if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      ::unlinkat(fd, item->d_name, 0);
    }
  }

 private:
  // Closing the folder releases the lock.
  std::unique_ptr<DIR, int (*)(DIR*)> dir_{nullptr, ::closedir};
};

// The thumbnails the history's backups name, added to `named`; false when what one of them names cannot
// be told (it cannot be read, is not JSON, or there are more backups than are read at a start), and then
// no thumbnail may go. A backup is kept for the user to put back, and with it the pictures of its
// entries. Anything but a regular file (a folder, a pipe) names none.
bool add_named_by_backups(const fs::path& folder, std::set<std::string, std::less<>>& named) {
  constexpr size_t kMaxBackups = 100;
  constexpr uint64_t kMaxBackupBytes = 4 * kMaxHistoryFileSize;
  std::vector<std::string> backups;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return false;
    while (const dirent* item = ::readdir(dir.get())) {
      if (!is_backup_name(item->d_name)) continue;
      if (backups.size() == kMaxBackups) return false;
      backups.emplace_back(item->d_name);
    }
  }
  uint64_t bytes = 0;
  for (const auto& name : backups) {
    const fs::path path = folder / name;
    const auto text = file_io::read_regular_file(path, kMaxHistoryFileSize);
    if (!text) {
      const auto failure = text.error().failure;
      if (failure == file_io::ReadFailure::NotRegular) continue;
      if (failure == file_io::ReadFailure::Missing && !name_exists(path)) continue;
      return false;
    }
    bytes += text->size();
    if (bytes > kMaxBackupBytes) return false;
    const auto ids = backup_entry_ids(*text);
    if (!ids) return false;
    for (const auto& id : *ids) named.insert(id + ".jpg");
  }
  return true;
}

// The load's sweep: what the history file names (`named`) and what its backups name stays.
void sweep_thumbnails(ThumbsSweep& sweep, const fs::path& folder, std::set<std::string, std::less<>> named) {
  if (!sweep.active() || !add_named_by_backups(folder, named)) return;
  sweep.remove_unnamed(named);
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

Json DisplayImage::to_json() const {
  Json j;
  j["url"] = url;
  j["width"] = width;
  j["height"] = height;
  return j;
}

Json HistoryEntry::to_json() const {
  Json j;
  j["id"] = id;
  j["module"] = std::string(to_string(module));
  j["feature"] = std::string(to_string(feature));
  j["options"] = options;
  j["exportPath"] = export_path;
  j["exportName"] = export_name;
  j["originalPath"] = original_path;
  j["originalName"] = original_name;
  j["outputWidth"] = output_width;
  j["outputHeight"] = output_height;
  j["format"] = format;
  j["sizeBytes"] = size_bytes;
  j["createdAt"] = created_at;
  j["thumbnail"] = thumbnail ? thumbnail->to_json() : Json(nullptr);
  j["exportMissing"] = export_missing;
  j["originalMissing"] = original_missing;
  return j;
}

std::expected<HistoryEntry, std::string> HistoryEntry::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("an entry is not an object");
  FieldReader in(value);
  HistoryEntry e;
  e.id = in.text("id");
  e.module = in.parsed<Module>("module", parse_module);
  e.feature = in.parsed<Feature>("feature", parse_feature);
  e.options = in.any("options");
  e.export_path = in.text("exportPath");
  e.export_name = in.text("exportName");
  e.original_path = in.text("originalPath");
  e.original_name = in.text("originalName");
  e.output_width = static_cast<uint32_t>(in.number("outputWidth", kU32));
  e.output_height = static_cast<uint32_t>(in.number("outputHeight", kU32));
  e.format = in.text("format");
  e.size_bytes = in.number("sizeBytes", kU64);
  e.created_at = in.text("createdAt");
  if (const Json* thumb = in.optional("thumbnail"); thumb && !thumb->is_null()) {
    auto picture = read_display_image(*thumb);
    if (picture) {
      e.thumbnail = std::move(*picture);
    } else {
      in.violate("invalid value for", "thumbnail");
    }
  }
  e.export_missing = in.flag("exportMissing");
  e.original_missing = in.flag("originalMissing");
  if (in.error()) return std::unexpected(*in.error());
  return e;
}

Json HistoryList::to_json() const {
  Json j;
  j["entries"] = list_json(entries);
  j["runningExport"] = running_export ? running_export->to_json() : Json(nullptr);
  return j;
}

Json recorded_options(const FeatureOptions& options) {
  Json engine = options.to_json();
  if (const auto* up = options.get<options::Upscale>()) engine["scale"] = factor(up->scale);
  std::vector<std::pair<std::string, Json>> items;
  for (auto& [key, value] : engine.items()) items.emplace_back(key, value);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [key, value] : items) out[key] = std::move(value);
  return out;
}

bool parses_as_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

std::expected<std::vector<HistoryEntry>, std::string> parse_history(std::string_view text) {
  auto parsed = json::parse_strict(text, checked_for_duplicates);
  if (!parsed) {
    switch (parsed.error().fault) {
      case json::ReadFault::Duplicate:
        return std::unexpected("duplicate field `" + parsed.error().key + "`");
      case json::ReadFault::TooDeep:
        return std::unexpected("nested too deeply");
      case json::ReadFault::TooLarge:
        return std::unexpected("an object with too many fields");
      case json::ReadFault::NotJson:
        break;
    }
    return std::unexpected("not JSON");
  }
  const Json& doc = *parsed;
  if (!doc.is_array()) return std::unexpected("not an array of entries");
  std::vector<HistoryEntry> entries;
  entries.reserve(doc.size());
  for (const auto& item : doc) {
    auto entry = HistoryEntry::from_json(item);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::vector<std::string>> backup_entry_ids(std::string_view text) {
  const auto parsed = json::parse_strict(text, checked_for_duplicates);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& item : *parsed) {
    if (!item.is_object()) continue;
    const Json* id = json::find(item, "id");
    if (id && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// ---- Store --------------------------------------------------------------------------------------

HistoryStore::HistoryStore(fs::path folder, std::vector<HistoryEntry> entries)
    : folder_(std::move(folder)), entries_(std::move(entries)) {}

HistoryStore HistoryStore::load(fs::path folder) {
  const fs::path file = folder / "exports.json";
  // A write the program was killed in leaves its temporary file here; this is the first look at the
  // folder since.
  remove_leftover_temps(folder);
  // Taken before the file is read, so every thumbnail of a finished recording is named in what is read.
  ThumbsSweep sweep(folder);
  // Another copy of the program on the same folder may rename its history into place between the open
  // and the look at the name: a file missing at the open and there a moment later is read again. A link
  // to a drive that is not mounted stays missing at every open: a history that cannot be read now, not
  // a missing one.
  constexpr int kReads = 3;
  auto text = file_io::read_regular_file(file, kMaxHistoryFileSize);
  for (int read = 1; !text && text.error().failure == file_io::ReadFailure::Missing; ++read) {
    if (!name_exists(file)) {
      sweep_thumbnails(sweep, folder, {});
      return HistoryStore(std::move(folder), {});
    }
    if (read == kReads) break;
    text = file_io::read_regular_file(file, kMaxHistoryFileSize);
  }
  std::expected<std::vector<HistoryEntry>, std::string> parsed = std::unexpected("unreadable");
  if (text) parsed = parse_history(*text);
  if (!parsed) {
    // The thumbnails stay with the file moved aside: it is kept for the user and still names them.
    move_aside(file);
    return HistoryStore(std::move(folder), {});
  }
  // Every entry of the file names its thumbnail, those dropped below included: they stay in the file
  // until the next write.
  std::set<std::string, std::less<>> named;
  for (const auto& entry : *parsed) named.insert(entry.id + ".jpg");
  sweep_thumbnails(sweep, folder, std::move(named));
  std::vector<HistoryEntry> entries;
  entries.reserve(parsed->size());
  for (auto& entry : *parsed) {
    if (!parses_as_uuid(entry.id)) continue;
    // The stored url is never trusted: a data folder that moved keeps its thumbnails.
    if (entry.thumbnail) entry.thumbnail->url = path_text(thumb(folder, entry.id));
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.created_at > b.created_at; });
  return HistoryStore(std::move(folder), std::move(entries));
}

fs::path HistoryStore::thumb(const fs::path& folder, std::string_view id) {
  return folder / "thumbs" / (std::string(id) + ".jpg");
}

Result<HistoryEntry> HistoryStore::record_image(const ExportRecord& record) {
  return this->record(
      record, [&](const fs::path& thumb_path) { return image_thumbnail(record.export_path, thumb_path); });
}

Result<HistoryEntry> HistoryStore::record_video(const ExportRecord& record, const fs::path& ffmpeg_path,
                                                double duration) {
  return this->record(record, [&](const fs::path& thumb_path) {
    return video_thumbnail(record.export_path, thumb_path, ffmpeg_path, duration);
  });
}

Result<HistoryEntry> HistoryStore::record_audio(const ExportRecord& record, std::span<const float> samples,
                                                uint32_t channels) {
  return this->record(record, [&](const fs::path& thumb_path) -> Result<DisplayImage> {
    auto drawn = audio::waveform_thumbnail(samples, channels, thumb_path);
    if (!drawn) return fail(drawn.error());
    return DisplayImage{path_text(thumb_path), drawn->first, drawn->second};
  });
}

Result<HistoryEntry> HistoryStore::record(const ExportRecord& record, const ThumbnailMaker& make_thumbnail) {
  HistoryEntry entry;
  entry.id = new_uuid();
  std::error_code ec;
  fs::create_directories(folder_ / "thumbs", ec);  // a failure only costs the thumbnail
  // Kept until the history file names the thumbnail or it is deleted (released after `pending`).
  const UniqueFd thumbs_held = hold_thumbs_folder(folder_ / "thumbs");

  const fs::path thumb_path = thumb(folder_, entry.id);
  PendingThumbnail pending(thumb_path);
  try {
    if (auto made = make_thumbnail(thumb_path)) entry.thumbnail = std::move(*made);
  } catch (...) {
    // A fault inside a picture decoder costs the thumbnail, never the export's entry.
  }
  if (!entry.thumbnail) remove_quietly(thumb_path);

  entry.options = recorded_options(record.options);
  entry.feature = record.options.feature();
  entry.module = record.module;
  entry.export_path = path_text(record.export_path);
  entry.export_name = name_text(record.export_path);
  entry.original_path = path_text(record.original_path);
  entry.original_name = name_text(record.original_path);
  entry.format = record.format;
  entry.output_width = record.output_width;
  entry.output_height = record.output_height;
  const uint64_t size = fs::file_size(record.export_path, ec);
  if (ec) return fail(AppError::make(ErrorCode::CorruptFile));
  entry.size_bytes = size;
  entry.created_at = created_at_text(std::chrono::system_clock::now());
  entry.original_missing = !regular_file(record.original_path);
  entry.export_missing = false;

  std::lock_guard lock(lock_);
  std::vector<HistoryEntry> next;
  next.reserve(std::min(entries_.size() + 1, kMaxEntries));
  next.push_back(entry);
  for (const auto& e : entries_) {
    if (next.size() == kMaxEntries) break;
    next.push_back(e);
  }
  if (auto written = atomic_json(file(), list_json(next)); !written) return fail(written.error());
  pending.keep();
  // Entries that fell off the end of the list take their thumbnails with them.
  for (size_t i = next.size() - 1; i < entries_.size(); ++i) remove_quietly(thumb(folder_, entries_[i].id));
  entries_ = std::move(next);
  logging::info(
      "export recorded",
      {logging::raw("module", debug_name(entry.module)), logging::raw("feature", debug_name(entry.feature)),
       logging::raw("options", record.options.debug()), logging::num("width", uint64_t{entry.output_width}),
       logging::num("height", uint64_t{entry.output_height})});
  return entry;
}

HistoryList HistoryStore::list(Module module, const std::optional<JobProgress>& running) const {
  HistoryList out;
  {
    std::lock_guard lock(lock_);
    for (const auto& e : entries_) {
      if (e.module != module) continue;
      HistoryEntry copy = e;
      copy.export_missing = !regular_file(copy.export_path);
      copy.original_missing = !regular_file(copy.original_path);
      if (copy.thumbnail && !regular_file(copy.thumbnail->url)) copy.thumbnail.reset();
      out.entries.push_back(std::move(copy));
    }
  }
  if (running && running->type == JobType::Export && running->module == module) out.running_export = running;
  return out;
}

Result<HistoryEntry> HistoryStore::get(std::string_view id) const {
  std::lock_guard lock(lock_);
  for (const auto& e : entries_) {
    if (e.id == id) return e;
  }
  return fail(AppError::internal("unknown history entry"));
}

std::optional<HistoryEntry> HistoryStore::latest(Module module) const {
  std::lock_guard lock(lock_);
  for (const auto& e : entries_) {
    if (e.module == module) return e;
  }
  return std::nullopt;
}

Result<Module> HistoryStore::remove(std::string_view id) {
  std::lock_guard lock(lock_);
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == id; });
  if (it == entries_.end()) return fail(AppError::internal("unknown history entry"));
  const Module module = it->module;
  std::vector<HistoryEntry> next;
  next.reserve(entries_.size() - 1);
  for (const auto& e : entries_) {
    if (e.id != id) next.push_back(e);
  }
  if (auto written = atomic_json(file(), list_json(next)); !written) return fail(written.error());
  entries_ = std::move(next);
  remove_quietly(thumb(folder_, id));
  return module;
}

Result<> HistoryStore::clear() {
  std::lock_guard lock(lock_);
  if (::unlink(file().c_str()) != 0 && errno != ENOENT) return fail(AppError::make(ErrorCode::WriteDenied));
  entries_.clear();
  std::error_code ec;
  for (fs::directory_iterator it(folder_ / "thumbs", ec), end; !ec && it != end; it.increment(ec)) {
    remove_quietly(it->path());  // folders and other leftovers are skipped
  }
  return {};
}

Result<std::pair<Module, fs::path>> HistoryStore::original(std::string_view id) const {
  auto entry = get(id);
  if (!entry) return fail(entry.error());
  fs::path source(entry->original_path);
  if (!regular_file(source)) return fail(AppError::make(ErrorCode::CorruptFile));
  return std::pair{entry->module, std::move(source)};
}

FeatureOptions HistoryStore::entry_options(const HistoryEntry& entry) {
  static const Json kEmpty = Json::object();
  const FieldReader o(entry.options.is_object() ? entry.options : kEmpty);
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Json* v = o.optional(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const auto strength = [&] {
    const auto s = text("strength");
    if (s == "light") return Strength::Light;
    if (s == "medium") return Strength::Medium;
    return Strength::Full;
  };
  switch (entry.feature) {
    case Feature::Upscale: {
      const Json* scale = o.optional("scale");
      const bool four = scale && scale->is_number_integer() && scale->get<int64_t>() == 4;
      return options::Upscale{four ? Scale::Four : Scale::Two};
    }
    case Feature::Denoise:
      return options::Denoise{strength()};
    case Feature::Sharpen:
      return options::Sharpen{strength()};
    case Feature::Deblur:
      return options::Deblur{strength()};
    case Feature::Trim: {
      const auto pause = o.optional("minPause") ? text("minPause") : text("min_pause");
      const auto silence = text("silence");
      options::Trim trim;
      trim.min_pause = pause == "0.5" ? TrimMinPause::Half
                       : pause == "2" ? TrimMinPause::Two
                                      : TrimMinPause::One;
      trim.silence = silence == "low"    ? SilenceLevel::Low
                     : silence == "high" ? SilenceLevel::High
                                         : SilenceLevel::Medium;
      return trim;
    }
    case Feature::Dereverb:
      return options::Dereverb{};
    case Feature::Vocals:
      return options::Vocals{text("export") == "vocals" ? VocalsExport::Vocals : VocalsExport::Music};
  }
  return FeatureOptions{};
}

}  // namespace corvel::history

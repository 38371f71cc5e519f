// The export history: one entry for every finished export, newest first, at most 500, each with a
// small JPEG thumbnail. The list lives in "exports.json" in the "history" folder of the data folder,
// the thumbnails in "thumbs" beside it, named by their entry's id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/ffmpeg.h"
#include "corvel/jobs_records.h"
#include "corvel/text.h"
#include "corvel/types.h"

namespace corvel::image {
struct DecodedImage;
}

namespace corvel::history {

// The history keeps this many entries; a recording beyond it drops the oldest ones.
inline constexpr size_t kMaxEntries = 500;

// A picture the interface can show: a local file and its size in pixels.
struct DisplayImage {
  std::string url;  // the file's path as text
  uint32_t width = 0;
  uint32_t height = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const DisplayImage&) const = default;
};

// One finished export. The same record is the element of the history file and what the interface
// receives, with the same keys in the same order.
struct HistoryEntry {
  std::string id;
  Module module = Module::Image;
  Feature feature = Feature::Upscale;
  nlohmann::ordered_json options;  // see recorded_options()
  std::string export_path;
  std::string export_name;
  std::string original_path;
  std::string original_name;
  uint32_t output_width = 0;   // audio: the exported duration in milliseconds
  uint32_t output_height = 0;  // audio: 0
  std::string format;          // "jpeg", "png", "webp", "mp4", "wav", "flac", "mp3", "m4a"
  uint64_t size_bytes = 0;
  std::string created_at;  // UTC, "+00:00"
  std::optional<DisplayImage> thumbnail;
  bool export_missing = false;
  bool original_missing = false;

  nlohmann::ordered_json to_json() const;
  // The reading rules of the history file for one entry: every key but "thumbnail" required, unknown
  // keys ignored, a key given twice an error, exact types. The error text says what was wrong.
  static std::expected<HistoryEntry, std::string> from_json(const nlohmann::ordered_json& value);
  bool operator==(const HistoryEntry&) const = default;
};

// The answer of the history list for one studio.
struct HistoryList {
  std::vector<HistoryEntry> entries;
  std::optional<JobProgress> running_export;  // the studio's export job, when one runs

  nlohmann::ordered_json to_json() const;
};

// What an export job hands to the history when its file is published.
struct ExportRecord {
  std::filesystem::path export_path;
  std::filesystem::path original_path;
  std::string format;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  FeatureOptions options;
  Module module = Module::Image;
};

// The options as an entry records them: the engine's option object with its keys in ascending byte
// order and the upscale factor as the number 2 or 4.
nlohmann::ordered_json recorded_options(const FeatureOptions& options);

// The time an entry was created, as text::rfc3339_utc writes it.
inline std::string created_at_text(std::chrono::system_clock::time_point time) {
  return text::rfc3339_utc(time);
}

// Accepts the text forms of a UUID an entry id may have been written in: 32 hex digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or after "urn:uuid:"; digits of either case.
bool parses_as_uuid(std::string_view text);

// A history file's text read by the reading rules: the entries in file order, or what was wrong.
std::expected<std::vector<HistoryEntry>, std::string> parse_history(std::string_view text);

// The ids of the entries a backup of the history file ("exports.json.bak", "exports.json.bak.2", ...)
// holds, read leniently since the file was moved aside for breaking the reading rules: every object of
// the top array with a string "id". None when the text is not a JSON array or repeats a key in an
// entry: then what it names cannot be told.
std::optional<std::vector<std::string>> backup_entry_ids(std::string_view text);

// Makes the thumbnail file at the given path and describes it.
using ThumbnailMaker = std::function<Result<DisplayImage>(const std::filesystem::path& thumb_path)>;

class HistoryStore {
 public:
  // Reads "exports.json" in `folder`. Never fails: a missing file gives an empty history; a file that
  // cannot be read (not a regular file, larger than 16 MiB, a link whose target is gone) or breaks the
  // reading rules is moved aside to the first free name among "exports.json.bak", "exports.json.bak.2",
  // ... (an earlier backup is never replaced) and the history starts empty. Temporary files left by a
  // write that was killed are removed, and so are thumbnails that neither the file nor any backup names.
  static HistoryStore load(std::filesystem::path folder);

  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Records an image export with a thumbnail made from the exported file.
  Result<HistoryEntry> record_image(const ExportRecord& record);
  // Records a video export with a thumbnail of one of its frames, made by the given ffmpeg.
  Result<HistoryEntry> record_video(const ExportRecord& record, const std::filesystem::path& ffmpeg_path,
                                    double duration);
  // Records an audio export with the waveform picture of its interleaved samples (`channels` at least 1).
  Result<HistoryEntry> record_audio(const ExportRecord& record, std::span<const float> samples,
                                    uint32_t channels);
  // The recording step every studio shares; only the thumbnail differs. A thumbnail that cannot be made
  // leaves the entry without one; it never fails the recording.
  Result<HistoryEntry> record(const ExportRecord& record, const ThumbnailMaker& make_thumbnail);

  // The studio's entries, with the missing flags and the thumbnail checked against the disk now, and
  // the studio's running export: `running` is the active job's snapshot (none when idle), asked for
  // by the caller without the history lock held, so the runner's lock and this one are never held together.
  HistoryList list(Module module, const std::optional<JobProgress>& running) const;
  Result<HistoryEntry> get(std::string_view id) const;
  // The studio's newest entry as stored.
  std::optional<HistoryEntry> latest(Module module) const;
  // Removes an entry from the list and its thumbnail; the export and its source stay on disk.
  Result<Module> remove(std::string_view id);
  // Deletes the history file and every thumbnail.
  Result<> clear();
  // The entry's studio and source file, when the source still exists as a regular file.
  Result<std::pair<Module, std::filesystem::path>> original(std::string_view id) const;

  // The options a retry of the entry uses, rebuilt leniently from its recorded options.
  static FeatureOptions entry_options(const HistoryEntry& entry);
  // folder/"thumbs"/<id>.jpg
  static std::filesystem::path thumb(const std::filesystem::path& folder, std::string_view id);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const { return folder_ / "exports.json"; }

 private:
  HistoryStore(std::filesystem::path folder, std::vector<HistoryEntry> entries);

  std::filesystem::path folder_;
  mutable std::mutex lock_;  // held across each file write and the thumbnail deletions that follow
  std::vector<HistoryEntry> entries_;
};

// ---- Thumbnails ------------------------------------------------------------------------------------

// Thumbnails have this many pixels on their longer side.
inline constexpr uint32_t kThumbnailSide = 320;

// The thumbnail size of a width x height picture: the longer side 320, the aspect kept, each side
// rounded (halves away from zero) and at least 1.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height);

// Puts each pixel over white by its alpha, rounding down, for as many pixels as both planes hold.
void over_white(std::span<uint8_t> rgb, std::span<const uint8_t> alpha);

// Writes a decoded picture as the thumbnail: resized to thumbnail_size (a reduction averages the block
// of source pixels each output pixel covers), alpha dropped, JPEG quality 80, created or truncated.
Result<DisplayImage> save_thumbnail(image::DecodedImage picture, const std::filesystem::path& thumb_path);

// The thumbnail of an exported image: decoded as opening it would, transparent areas put over white.
// A reduction is averaged from the rows as the file is read (image::read_rows), so a large export is
// never held whole; files that are not read that way are decoded whole, to the same bytes.
Result<DisplayImage> image_thumbnail(const std::filesystem::path& export_path,
                                     const std::filesystem::path& thumb_path);

// The ffmpeg run that takes the thumbnail frame of an exported video (at 1 s when the video is longer,
// else its first frame), fitted into 320 x 320, as one JPEG on standard output.
ffmpeg::Command video_thumbnail_command(const std::filesystem::path& ffmpeg_path,
                                        const std::filesystem::path& export_path, double duration);
// The thumbnail of an exported video.
Result<DisplayImage> video_thumbnail(const std::filesystem::path& export_path,
                                     const std::filesystem::path& thumb_path,
                                     const std::filesystem::path& ffmpeg_path, double duration);

}  // namespace corvel::history

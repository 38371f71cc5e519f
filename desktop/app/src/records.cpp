/*
 * Turns the app's contract records into JSON objects for the front end, and reads one record,
 * ModelInfo, back from JSON. Each to_json builds an object key by key, nesting child records
 * through their own to_json and writing empty optionals as JSON null through the helpers below.
 * Records holding a variant pick their keys with std::visit or get_if, so each alternative writes
 * its own set of fields next to a shared key that tells them apart. Keys are camelCase while
 * members are snake_case, so the mapping lives only in these functions.
 */
#include "corvel/app/records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvel::contract {
namespace {

// Serializes a vector of records into a JSON array by calling each element's to_json in order; an
// empty vector gives an empty array, not null.
template <typename T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// Copies a string vector into a JSON array of strings, used for feature names, notices and dropped
// paths.
Json strings(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Writes the record's own object when present and JSON null when empty, so the key is always
// present either way.
template <typename T>
Json record_or_null(const std::optional<T>& value) {
  return value ? value->to_json() : Json(nullptr);
}

// Separate overloads for double and uint64_t keep each number's JSON type; an empty optional
// becomes null.
Json number_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }
Json number_or_null(const std::optional<uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// The double whose shortest form is the shortest form of the 32-bit value, so that the JSON writer's
// shortest 64-bit form reads back as the same 32-bit value (0.1f is written 0.1, not
// 0.10000000149011612).
Json float32(float value) {
  // NaN and infinities have no JSON number form, so they are written as null.
  if (!std::isfinite(value)) return Json(nullptr);
  char buf[32];
  // std::to_chars on a float gives the shortest text that reads back as the same float, e.g. 0.1f
  // becomes "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // If the text could not be produced, fall back to plain widening, which keeps the float's value
  // but writes its longer double form.
  if (ec != std::errc()) return Json(static_cast<double>(value));
  double wide = 0.0;
  // Reading the short text as a double yields the double nearest that text, whose own shortest
  // form is the same text.
  std::from_chars(buf, end, wide);
  return Json(wide);
}

}  // namespace

// The module is the zero-based index of the alternative kind holds, so the order of kind's
// alternatives and Module's values are tied together.
Module FileInfo::module() const { return static_cast<Module>(kind.index()); }

Json FileInfo::to_json() const {
  Json j;
  // Keys shared by every file come from base first; the visit below adds the keys of whichever
  // kind is held.
  j["module"] = std::string(corvel::to_string(module()));
  j["id"] = base.id;
  j["path"] = base.path;
  j["name"] = base.name;
  j["width"] = base.width;
  j["height"] = base.height;
  j["sizeBytes"] = base.size_bytes;
  j["display"] = base.display.to_json();
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ImageFile>) {
          j["format"] = std::string(to_string(k.format));
          j["megapixels"] = k.megapixels;
          j["hasAlpha"] = k.has_alpha;
        } else if constexpr (std::is_same_v<T, VideoFile>) {
          j["format"] = std::string(to_string(k.format));
          j["fps"] = k.fps;
          j["fpsNumerator"] = k.fps_numerator;
          j["fpsDenominator"] = k.fps_denominator;
          j["durationSeconds"] = k.duration_seconds;
          j["frameCount"] = k.frame_count;
          j["videoCodec"] = std::string(to_string(k.video_codec));
          j["audio"] = k.audio;
          j["audioTracks"] = k.audio_tracks;
          j["subtitleTracks"] = k.subtitle_tracks;
          j["trackNotice"] = or_null(k.track_notice);
          j["processingNotice"] = or_null(k.processing_notice);
          j["playbackUrl"] = or_null(k.playback_url);
        } else {
          j["format"] = std::string(corvel::to_string(k.format));
          j["sampleRate"] = k.sample_rate;
          j["bitDepth"] = k.bit_depth;
          j["channels"] = k.channels;
          j["durationSeconds"] = k.duration_seconds;
          j["durationMs"] = k.duration_ms;
          j["downmixNotice"] = or_null(k.downmix_notice);
          j["sourcePlaybackUrl"] = k.source_playback_url;
          j["processedPlaybackUrl"] = or_null(k.processed_playback_url);
          j["vocalsPlaybackUrl"] = or_null(k.vocals_playback_url);
          j["musicPlaybackUrl"] = or_null(k.music_playback_url);
        }
      },
      kind);
  return j;
}

Json Preview::to_json() const {
  Json j;
  j["id"] = id;
  j["fileId"] = file_id;
  j["options"] = options.to_json();
  j["frameIndex"] = number_or_null(frame_index);
  j["original"] = original.to_json();
  j["enhanced"] = enhanced.to_json();
  j["createdAt"] = created_at;
  j["exported"] = exported;
  return j;
}

Json ExportCompare::to_json() const {
  Json j;
  j["label"] = label;
  j["url"] = url;
  j["exportedAt"] = exported_at;
  j["width"] = width;
  j["height"] = height;
  // Unlike most records here, an absent playbackUrl or durationSeconds leaves its key out instead
  // of writing null.
  if (playback_url) j["playbackUrl"] = *playback_url;
  if (duration_seconds) j["durationSeconds"] = *duration_seconds;
  return j;
}

Json TrimPause::to_json() const {
  Json j;
  j["id"] = id;
  j["start"] = start;
  j["end"] = end;
  j["cutStart"] = cut_start;
  j["cutEnd"] = cut_end;
  j["savedSeconds"] = saved_seconds;
  j["kept"] = kept;
  return j;
}

Json Workspace::to_json() const {
  Json j;
  j["module"] = std::string(corvel::to_string(module));
  j["file"] = record_or_null(file);
  j["options"] = options.to_json();
  j["preview"] = record_or_null(preview);
  j["frameIndex"] = frame_index;
  j["previewOutdated"] = preview_outdated;
  j["unsavedPreview"] = unsaved_preview;
  j["exportCompare"] = record_or_null(export_compare);
  // trimPauses is always an array, empty when there are no pauses.
  j["trimPauses"] = list(trim_pauses);
  return j;
}

// Each module's workspace sits under its own fixed key, so image, video and audio are all written
// every time.
Json Workspaces::to_json() const {
  Json j;
  j["image"] = image.to_json();
  j["video"] = video.to_json();
  j["audio"] = audio.to_json();
  return j;
}

Json FeatureAvailability::to_json() const {
  Json j;
  j["options"] = options.to_json();
  j["enabled"] = enabled;
  j["disabledReason"] = or_null(disabled_reason);
  j["modelId"] = std::string(to_string(model_id));
  j["modelDownloaded"] = model_downloaded;
  j["outputWidth"] = output_width;
  j["outputHeight"] = output_height;
  j["estimateSeconds"] = number_or_null(estimate_seconds);
  return j;
}

Json JobStartResult::to_json() const {
  Json j;
  // A held string means the job was refused: accepted is false and the string is the message;
  // otherwise the JobProgress is nested under job.
  if (const auto* message = std::get_if<std::string>(&value)) {
    j["accepted"] = false;
    j["message"] = *message;
  } else {
    j["accepted"] = true;
    j["job"] = std::get<JobProgress>(value).to_json();
  }
  return j;
}

Json ModelInfo::to_json() const {
  Json j;
  j["id"] = std::string(to_string(id));
  j["name"] = name;
  j["features"] = strings(features);
  j["sizeBytes"] = size_bytes;
  j["status"] = std::string(to_string(status));
  j["bytesDownloaded"] = bytes_downloaded;
  return j;
}

// Reads fields in a fixed order, id, name, features, sizeBytes, status, bytesDownloaded, and
// returns the first refusal; keys outside that list are never looked up, so extra keys pass
// unnoticed.
Read<ModelInfo> ModelInfo::read(const Json& value) {
  // A non-object is refused before any key is looked up.
  if (!value.is_object()) return std::unexpected("invalid type: expected struct ModelInfo");
  // The key's value read by `reader`; a missing key is refused.
  auto field = [&](std::string_view key, auto reader) -> decltype(reader(value)) {
    auto it = value.find(std::string(key));
    if (it == value.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    return reader(*it);
  };
  ModelInfo info;
  auto id = field("id", read_model_id);
  if (!id) return std::unexpected(id.error());
  info.id = *id;
  auto name = field("name", read_string);
  if (!name) return std::unexpected(name.error());
  info.name = std::move(*name);
  // This reader only checks that features is an array and hands back a pointer into value, so a
  // missing key and a wrong type give separate messages before any element is read.
  auto features = field("features", [](const Json& v) -> Read<const Json*> {
    if (!v.is_array()) return std::unexpected("invalid type for `features`, expected a sequence");
    return &v;
  });
  if (!features) return std::unexpected(features.error());
  // Each element must be a string; the first that isn't refuses the whole record, and the partly
  // filled info is dropped.
  for (const Json& f : **features) {
    auto text = read_string(f);
    if (!text) return std::unexpected(text.error());
    info.features.push_back(std::move(*text));
  }
  auto size = field("sizeBytes", read_u64);
  if (!size) return std::unexpected(size.error());
  info.size_bytes = *size;
  auto status = field("status", read_model_status);
  if (!status) return std::unexpected(status.error());
  info.status = *status;
  auto bytes = field("bytesDownloaded", read_u64);
  if (!bytes) return std::unexpected(bytes.error());
  info.bytes_downloaded = *bytes;
  return info;
}

Json DownloadStartResult::to_json() const {
  // A job start result is passed through unchanged; the other alternative, a model list, is
  // written as accepted with job null and the models listed.
  if (const auto* start = std::get_if<JobStartResult>(&value)) return start->to_json();
  Json j;
  j["accepted"] = true;
  j["job"] = nullptr;
  j["models"] = list(std::get<std::vector<ModelInfo>>(value));
  return j;
}

Json ImportConfirmation::to_json() const {
  Json j;
  j["requestId"] = request_id;
  j["module"] = std::string(corvel::to_string(module));
  j["kind"] = std::string(to_string(kind));
  j["fileName"] = or_null(file_name);
  j["message"] = message;
  return j;
}

Json ImportResult::to_json() const {
  Json j;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The status key names the alternative; only confirmationRequired and blocked add their
        // own payload keys.
        if constexpr (std::is_same_v<T, PickFile>) {
          j["status"] = "pickFile";
        } else if constexpr (std::is_same_v<T, ConfirmationRequired>) {
          j["status"] = "confirmationRequired";
          j["confirmation"] = v.confirmation.to_json();
        } else if constexpr (std::is_same_v<T, Blocked>) {
          j["status"] = "blocked";
          j["message"] = v.message;
        } else {
          // The three remaining alternatives all carry a workspace; any type that is neither
          // Imported nor Home is written as cancelled.
          j["status"] = std::is_same_v<T, Imported> ? "imported"
                        : std::is_same_v<T, Home>   ? "home"
                                                    : "cancelled";
          j["workspace"] = v.workspace.to_json();
        }
      },
      value);
  return j;
}

ExportFolder ExportFolder::from_resolved(const ResolvedFolder& folder) {
  // The resolved path becomes text through path_text; the fallback flag and notice are copied
  // across.
  return ExportFolder{path_text(folder.path), folder.fallback, folder.notice};
}

Json ExportFolder::to_json() const {
  Json j;
  j["path"] = path;
  j["fallback"] = fallback;
  j["notice"] = or_null(notice);
  return j;
}

Json ExportDefaults::to_json() const {
  Json j;
  j["module"] = std::string(corvel::to_string(module));
  j["format"] = std::string(to_string(format));
  j["quality"] = quality ? Json(*quality) : Json(nullptr);
  j["name"] = name;
  j["folder"] = folder.to_json();
  j["whiteBackground"] = white_background;
  j["outputWidth"] = output_width;
  j["outputHeight"] = output_height;
  // The optional fps, duration and size estimate go through number_or_null, so each key is present
  // and null when empty.
  j["fps"] = number_or_null(fps);
  j["durationSeconds"] = number_or_null(duration_seconds);
  j["estimatedSizeBytes"] = number_or_null(estimated_size_bytes);
  j["notices"] = strings(notices);
  return j;
}

Json VideoFrame::to_json() const {
  Json j;
  j["fileId"] = file_id;
  j["frameIndex"] = frame_index;
  j["timeSeconds"] = time_seconds;
  j["timecode"] = timecode;
  j["display"] = display.to_json();
  j["matchingPreview"] = record_or_null(matching_preview);
  return j;
}

Json AudioPeaksResponse::to_json() const {
  Json values = Json::array();
  // Each peak goes through float32, so 0.1f is written 0.1 and a non-finite peak becomes null.
  for (float p : peaks) values.push_back(float32(p));
  Json j;
  j["peaks"] = std::move(values);
  return j;
}

Json CancelResult::to_json() const {
  Json j;
  j["requested"] = requested;
  return j;
}

Json QuitResult::to_json() const {
  Json j;
  j["confirmationRequired"] = confirmation_required;
  j["message"] = or_null(message);
  j["quitting"] = quitting;
  return j;
}

Json AppState::to_json() const {
  Json j;
  j["workspaces"] = workspaces.to_json();
  // Settings are written with to_wire_json rather than to_json.
  j["settings"] = settings.to_wire_json();
  j["models"] = list(models);
  // job and hardwareError are null when absent, so both keys are always sent.
  j["job"] = record_or_null(job);
  j["hardwareError"] = record_or_null(hardware_error);
  j["version"] = version;
  return j;
}

Json JobFinished::to_json() const {
  Json j;
  j["job"] = job.to_json();
  j["preview"] = record_or_null(preview);
  j["export"] = record_or_null(export_entry);
  Json ids = Json::array();
  // Downloaded model ids are written by their string names.
  for (ModelId id : downloaded_models) ids.push_back(std::string(to_string(id)));
  j["downloadedModels"] = std::move(ids);
  return j;
}

Json JobFailed::to_json() const {
  Json j;
  j["job"] = job.to_json();
  j["error"] = error.to_json();
  return j;
}

Json HistoryChanged::to_json() const {
  Json j;
  j["module"] = std::string(corvel::to_string(module));
  return j;
}

Json DroppedFiles::to_json() const {
  Json j;
  j["paths"] = strings(paths);
  j["notice"] = or_null(notice);
  return j;
}

}  // namespace corvel::contract

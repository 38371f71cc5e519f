// The interface's side of the records: the enumerations the interface reads and writes, the feature
// choice in the interface's own form, and the reading rules every request record follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvel/jobs_records.h"
#include "corvel/types.h"

namespace corvel::contract {

using Json = nlohmann::ordered_json;

// A request that cannot be read is refused with the reader's own words, not with an error record.
template <typename T>
using Read = std::expected<T, std::string>;

// ---- Enumerations ---------------------------------------------------------------------------------
// Each is written and read as its JSON strings, in declared order (a refusal lists them in it).
// Module, Strength, SilenceLevel, TrimMinPause, VocalsExport and AudioFormat are the engine's own.

enum class ExportFormat { Jpeg, Png, Webp, Mp4, Wav, Flac, Mp3, M4a };
enum class ModelId {
  DereverbAudio,
  VocalsAudio,
  UpscalePhoto2x,
  UpscalePhoto4x,
  UpscaleVideo,
  Denoise,
  Deblur,
  DenoiseAudio
};
enum class ModelStatus { Downloaded, NotDownloaded, Downloading };
enum class ImportOrigin { WorkspacePicker, ChosenFile };
enum class HistoryTarget { File, Folder };
enum class ImportKind { DiscardToHome, ReplaceWithFile };
enum class ImageFormat { Jpeg, Png, Webp };
enum class VideoFormat { Mp4, Mov };
enum class VideoCodec { H264, Hevc };

std::string_view to_string(ExportFormat v);
std::string_view to_string(ModelId v);
std::string_view to_string(ModelStatus v);
std::string_view to_string(ImportKind v);
std::string_view to_string(ImageFormat v);
std::string_view to_string(VideoFormat v);
std::string_view to_string(VideoCodec v);

Read<ExportFormat> read_export_format(const Json& value);
Read<ModelId> read_model_id(const Json& value);
Read<ModelStatus> read_model_status(const Json& value);
Read<ImportOrigin> read_import_origin(const Json& value);
Read<HistoryTarget> read_history_target(const Json& value);
Read<Module> read_module(const Json& value);

// ---- The feature choice ---------------------------------------------------------------------------

// The interface's feature choice: the engine's option records, in the interface's variant order.
// It differs from the engine's form only in its JSON: the upscale factor is the number 2 or 4.
struct FeatureOptions {
  std::variant<options::Dereverb, options::Vocals, options::Upscale, options::Denoise, options::Sharpen,
               options::Deblur, options::Trim>
      value;

  // Upscale 2x, as the engine's default choice.
  FeatureOptions() : value(options::Upscale{}) {}
  template <typename T>
  FeatureOptions(T option) : value(std::move(option)) {}

  // {"feature":"upscale","scale":4}; dereverb writes only its tag.
  Json to_json() const;
  // Object or array form; "min_pause" stands for "minPause"; an absent vocals export means "music".
  static Read<FeatureOptions> read(const Json& value);

  static FeatureOptions from_engine(const corvel::FeatureOptions& options);
  corvel::FeatureOptions to_engine() const;

  bool operator==(const FeatureOptions&) const = default;
};

// ---- Reading rules of the request records -----------------------------------------------------------

// The values of one request record, from its object form (keys matched exactly, unknown keys
// ignored) or its array form (every key's value in declared order, nothing else).
class RequestFields {
 public:
  // Refuses anything that is neither an object nor an array of exactly `keys.size()` elements; the
  // refusal names the record (`record`).
  static Read<RequestFields> open(const Json& value, std::string_view record,
                                  std::initializer_list<std::string_view> keys);

  // The key's value: refused when missing or null.
  template <typename F>
  auto required(std::string_view key, F&& reader) const -> decltype(reader(std::declval<const Json&>())) {
    const Json* v = find(key);
    if (v == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
    return reader(*v);
  }
  // The key's value, none when missing or null.
  template <typename F>
  auto optional(std::string_view key, F&& reader) const
      -> Read<std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type>> {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    auto read = reader(*v);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional(std::move(*read));
  }

 private:
  const Json* find(std::string_view key) const;

  const Json* object_ = nullptr;
  std::vector<std::pair<std::string_view, const Json*>> by_position_;
};

// Readers of the plain value types.
Read<std::string> read_string(const Json& value);
Read<bool> read_bool(const Json& value);
Read<double> read_number(const Json& value);
// A whole number from 0 to `max` written without fraction or sign ("3.0" is refused).
Read<uint64_t> read_unsigned(const Json& value, uint64_t max, std::string_view type_name);
inline Read<uint64_t> read_u64(const Json& v) { return read_unsigned(v, UINT64_MAX, "u64"); }
Read<uint32_t> read_u32(const Json& v);
Read<uint16_t> read_u16(const Json& v);

// ---- Writing helpers -------------------------------------------------------------------------------

// A path as the interface receives it: UTF-8, every invalid byte sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// An absent value as JSON null.
template <typename T, typename F>
Json or_null(const std::optional<T>& value, F&& write) {
  return value ? Json(write(*value)) : Json(nullptr);
}
inline Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace corvel::contract

/*
 * Translates between the interface's JSON and the program's own types. Enum values map to and from
 * fixed name tables by position. Feature choices are read from either a tagged object or a
 * positional array, but are always written as a tagged object. Request records are opened from an
 * object or a positional array, and their fields are then looked up by name either way. Small
 * readers check a value's JSON type and range and word their refusals in one style, such as
 * "invalid type: …, expected …" or "invalid length …".
 */
#include "corvel/app/contract.h"

#include <array>
#include <type_traits>

#include "corvel/named_values.h"
#include "corvel/text.h"

namespace corvel::contract {
namespace {

// Each table is indexed by the numeric value of its enum, so its order must follow the enum's
// declaration order. The same table serves to_string and the read functions, so a written name
// always reads back as the same value.
constexpr std::array<std::string_view, 8> kExportFormats{"jpeg", "png",  "webp", "mp4",
                                                         "wav",  "flac", "mp3",  "m4a"};
constexpr std::array<std::string_view, 8> kModelIds{"dereverb-audio",   "vocals-audio",  "upscale-photo-2x",
                                                    "upscale-photo-4x", "upscale-video", "denoise",
                                                    "deblur",           "denoise-audio"};
constexpr std::array<std::string_view, 3> kModelStatuses{"downloaded", "notDownloaded", "downloading"};
constexpr std::array<std::string_view, 2> kImportOrigins{"workspacePicker", "chosenFile"};
constexpr std::array<std::string_view, 2> kHistoryTargets{"file", "folder"};
constexpr std::array<std::string_view, 2> kImportKinds{"discardToHome", "replaceWithFile"};
constexpr std::array<std::string_view, 3> kImageFormats{"jpeg", "png", "webp"};
constexpr std::array<std::string_view, 2> kVideoFormats{"mp4", "mov"};
constexpr std::array<std::string_view, 2> kVideoCodecs{"h264", "hevc"};
// The variants of the feature choice, in the interface's order.
constexpr std::array<std::string_view, 7> kFeatures{"dereverb", "vocals", "upscale", "denoise",
                                                    "sharpen",  "deblur", "trim"};

// std::array::at throws std::out_of_range if the enum value lies past the end of the table.
template <typename E, size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  return names.at(static_cast<size_t>(v));
}

// The value as a refusal describes it: `string "4"`, `integer `300``, `sequence` ...
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string " + dump_json(v);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Other JSON types, such as binary values, are described by the library's own type name.
    default:
      return std::string(v.type_name());
  }
}

// For example, the integer 4 read where a string is wanted gives "invalid type: integer `4`,
// expected a string".
std::string wrong_type(const Json& v, std::string_view wanted) {
  return "invalid type: " + describe(v) + ", expected " + std::string(wanted);
}

// The parameters each variant reads, in order.
struct VariantKeys {
  // Only the first `count` entries are used, and unused slots stay empty.
  std::array<std::string_view, 2> keys;
  size_t count;
};
// Rows follow the kFeatures order, so a tag index picks both a variant's name and its parameter
// keys.
constexpr std::array<VariantKeys, 7> kVariantKeys{{
    {{}, 0},                       // dereverb
    {{"export"}, 1},               // vocals
    {{"scale"}, 1},                // upscale
    {{"strength"}, 1},             // denoise
    {{"strength"}, 1},             // sharpen
    {{"strength"}, 1},             // deblur
    {{"minPause", "silence"}, 2},  // trim
}};

// The value is first read as a u8, then limited to 2 or 4. For example, 300 gives "invalid value:
// integer `300`, expected u8", while 3 gives "scale must be 2 or 4".
Read<Scale> read_scale(const Json& v) {
  auto n = read_unsigned(v, 255, "u8");
  if (!n) return std::unexpected(n.error());
  if (*n == 2) return Scale::Two;
  if (*n == 4) return Scale::Four;
  return std::unexpected("scale must be 2 or 4");
}

Read<VocalsExport> read_vocals(const Json& v) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, "one of `music`, `vocals`"));
  return parse_vocals_export(v.get_ref<const std::string&>());
}

// The option record of one parameter, or the parameter's refusal.
template <typename Option, typename T>
Read<FeatureOptions> wrap(Read<T> parameter) {
  // A parameter's refusal is passed on unchanged. Otherwise the value becomes the single field of
  // an Option record.
  if (!parameter) return std::unexpected(std::move(parameter.error()));
  return FeatureOptions{Option{*parameter}};
}

// The variant `tag` from its parameters; `param(i)` gives the i-th parameter's value or null.
template <typename Param>
Read<FeatureOptions> read_variant(size_t tag, Param&& param) {
  // Shared by denoise, sharpen and deblur, which all read one strength from position 0.
  auto strength = [&]() -> Read<Strength> {
    const Json* v = param(0);
    if (v == nullptr) return std::unexpected("missing field `strength`");
    return parse_strength(*v);
  };
  // Cases 0 to 5 follow kFeatures, and the default case handles tag 6, trim.
  switch (tag) {
    case 0:
      return FeatureOptions{options::Dereverb{}};
    case 1: {
      const Json* v = param(0);
      // A missing or null vocals export defaults to music instead of being refused.
      if (v == nullptr) return FeatureOptions{options::Vocals{VocalsExport::Music}};
      return wrap<options::Vocals>(read_vocals(*v));
    }
    case 2: {
      const Json* v = param(0);
      if (v == nullptr) return std::unexpected("missing field `scale`");
      return wrap<options::Upscale>(read_scale(*v));
    }
    case 3:
      return wrap<options::Denoise>(strength());
    case 4:
      return wrap<options::Sharpen>(strength());
    case 5:
      return wrap<options::Deblur>(strength());
    default: {
      const Json* pause = param(0);
      if (pause == nullptr) return std::unexpected("missing field `minPause`");
      auto min_pause = parse_trim_min_pause(*pause);
      if (!min_pause) return std::unexpected(min_pause.error());
      const Json* silence = param(1);
      if (silence == nullptr) return std::unexpected("missing field `silence`");
      auto level = parse_silence_level(*silence);
      if (!level) return std::unexpected(level.error());
      return FeatureOptions{options::Trim{*min_pause, *level}};
    }
  }
}

// Treats an explicit JSON null as absent, so {"feature":"upscale","scale":null} is refused with
// "missing field `scale`".
const Json* non_null(const Json* v) { return v != nullptr && !v->is_null() ? v : nullptr; }

}  // namespace

std::string_view to_string(ExportFormat v) { return name_of(v, kExportFormats); }
std::string_view to_string(ModelId v) { return name_of(v, kModelIds); }
std::string_view to_string(ModelStatus v) { return name_of(v, kModelStatuses); }
std::string_view to_string(ImportKind v) { return name_of(v, kImportKinds); }
std::string_view to_string(ImageFormat v) { return name_of(v, kImageFormats); }
std::string_view to_string(VideoFormat v) { return name_of(v, kVideoFormats); }
std::string_view to_string(VideoCodec v) { return name_of(v, kVideoCodecs); }

Read<ExportFormat> read_export_format(const Json& v) {
  return detail::parse_named<ExportFormat>(v, kExportFormats);
}
Read<ModelId> read_model_id(const Json& v) { return detail::parse_named<ModelId>(v, kModelIds); }
Read<ModelStatus> read_model_status(const Json& v) {
  return detail::parse_named<ModelStatus>(v, kModelStatuses);
}
Read<ImportOrigin> read_import_origin(const Json& v) {
  return detail::parse_named<ImportOrigin>(v, kImportOrigins);
}
Read<HistoryTarget> read_history_target(const Json& v) {
  return detail::parse_named<HistoryTarget>(v, kHistoryTargets);
}
Read<Module> read_module(const Json& v) { return parse_module(v); }

// ---- FeatureOptions ---------------------------------------------------------------------------------

Json FeatureOptions::to_json() const {
  Json j;
  // The feature name comes from the variant's index in kFeatures. This only works while the
  // variant's alternatives are declared in the kFeatures order.
  j["feature"] = std::string(kFeatures.at(value.index()));
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, options::Vocals>) {
          j["export"] = std::string(corvel::to_string(o.export_stem));
        } else if constexpr (std::is_same_v<T, options::Upscale>) {
          j["scale"] = factor(o.scale);
        } else if constexpr (std::is_same_v<T, options::Trim>) {
          j["minPause"] = std::string(corvel::to_string(o.min_pause));
          j["silence"] = std::string(corvel::to_string(o.silence));
        } else if constexpr (!std::is_same_v<T, options::Dereverb>) {
          j["strength"] = std::string(corvel::to_string(o.strength));
        }
      },
      value);
  return j;
}

// Accepts a tagged object or a positional array whose first element is the feature name. Anything
// else is refused as the wrong type.
Read<FeatureOptions> FeatureOptions::read(const Json& value) {
  if (value.is_object()) {
    auto tag_it = value.find("feature");
    if (tag_it == value.end()) return std::unexpected("missing field `feature`");
    auto tag = detail::parse_named<size_t>(*tag_it, kFeatures);
    if (!tag) return std::unexpected(tag.error());
    const auto& keys = kVariantKeys.at(*tag);
    // Trim accepts either spelling of its first key, but giving both is refused.
    if (*tag == 6 && value.contains("minPause") && value.contains("min_pause")) {
      return std::unexpected("duplicate field `minPause`");
    }
    return read_variant(*tag, [&](size_t i) -> const Json* {
      auto it = value.find(std::string(keys.keys.at(i)));
      // The snake_case spelling is tried only for trim's first parameter, and only when the
      // camelCase key is absent.
      if (it == value.end() && *tag == 6 && i == 0) it = value.find("min_pause");
      return it == value.end() ? nullptr : non_null(&*it);
    });
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected("invalid length 0, expected tuple variant FeatureOptions");
    auto tag = detail::parse_named<size_t>(value.at(0), kFeatures);
    if (!tag) return std::unexpected(tag.error());
    const auto& keys = kVariantKeys.at(*tag);
    // An optional last parameter (the vocals export) may be left off.
    const size_t least = *tag == 1 ? 1 : 1 + keys.count;
    if (value.size() < least || value.size() > 1 + keys.count) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected tuple variant " +
                             std::string(kFeatures.at(*tag)) + " with " + std::to_string(1 + keys.count) +
                             " elements");
    }
    return read_variant(*tag, [&](size_t i) -> const Json* {
      // Parameter i sits at element i + 1. Positions past the end, or holding null, count as
      // absent.
      return i + 1 < value.size() ? non_null(&value.at(i + 1)) : nullptr;
    });
  }
  return std::unexpected(wrong_type(value, "internally tagged enum FeatureOptions"));
}

FeatureOptions FeatureOptions::from_engine(const corvel::FeatureOptions& options) {
  // The engine's alternative is copied across by type, so both variants must list the same
  // alternative types.
  return std::visit([](const auto& o) { return FeatureOptions{o}; }, options.value);
}

corvel::FeatureOptions FeatureOptions::to_engine() const {
  return std::visit([](const auto& o) { return corvel::FeatureOptions{o}; }, value);
}

// ---- Request reading --------------------------------------------------------------------------------

Read<RequestFields> RequestFields::open(const Json& value, std::string_view record,
                                        std::initializer_list<std::string_view> keys) {
  // An object is borrowed by pointer rather than copied, so the JSON must outlive the returned
  // fields and every lookup made through them.
  RequestFields fields;
  if (value.is_object()) {
    fields.object_ = &value;
    return fields;
  }
  if (value.is_array()) {
    // A positional record must have exactly as many elements as there are keys, neither fewer nor
    // more.
    if (value.size() != keys.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record) + " with " + std::to_string(keys.size()) + " elements");
    }
    size_t i = 0;
    // The i-th key is paired with the i-th element, so the key list order defines the positional
    // layout.
    for (std::string_view key : keys) fields.by_position_.emplace_back(key, &value.at(i++));
    return fields;
  }
  return std::unexpected(wrong_type(value, "struct " + std::string(record)));
}

// Looks a key up in the object, or searches the positional pairs one by one. A null value and a
// key that is not present both give nullptr.
const Json* RequestFields::find(std::string_view key) const {
  if (object_ != nullptr) {
    auto it = object_->find(std::string(key));
    return it == object_->end() ? nullptr : non_null(&*it);
  }
  for (const auto& [name, v] : by_position_) {
    if (name == key) return non_null(v);
  }
  return nullptr;
}

Read<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
  return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(wrong_type(v, "a boolean"));
  return v.get<bool>();
}

Read<double> read_number(const Json& v) {
  // Any JSON number passes, including integers, and it is returned as a double.
  if (!v.is_number()) return std::unexpected(wrong_type(v, "f64"));
  return v.get<double>();
}

// Non-negative integers up to max are returned. Larger ones, and integers not stored as unsigned
// such as negatives, are refused with an "invalid value" message. Other JSON types get the
// "invalid type" message.
Read<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > max)
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
    return n;
  }
  if (v.is_number_integer()) {
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
  }
  return std::unexpected(wrong_type(v, type_name));
}

Read<uint32_t> read_u32(const Json& v) {
  auto n = read_unsigned(v, UINT32_MAX, "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<uint32_t>(*n);
}

Read<uint16_t> read_u16(const Json& v) {
  auto n = read_unsigned(v, UINT16_MAX, "u16");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<uint16_t>(*n);
}

// Builds the interface text for a path from its native representation using text::utf8_lossy.
std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace corvel::contract

/*
 * Maps the option enums to and from their JSON strings, and to their debug names, through arrays
 * indexed by the enum's numeric value. It also implements FeatureOptions: the variant's index
 * picks its Feature, to_json and from_json write and read a "feature" member plus the members of
 * that feature, and validate_output checks upscaled output sizes against limits for each studio.
 * Every lookup uses at(), so a value outside an array throws std::out_of_range instead of reading
 * past the end. Parsing takes the position of the matching name in the list as the value.
 */
#include "corvel/types.h"

#include <array>

#include "corvel/named_values.h"

namespace corvel {
namespace {

// Position i holds the name for the enum value whose number is i. Both to_string and debug index
// these arrays this way, so each array must follow its enum's order.
constexpr std::array<std::string_view, 3> kStrength{"light", "medium", "full"};
constexpr std::array<std::string_view, 3> kStrengthDebug{"Light", "Medium", "Full"};
constexpr std::array<std::string_view, 3> kMinPause{"0.5", "1", "2"};
constexpr std::array<std::string_view, 3> kMinPauseDebug{"Half", "One", "Two"};
constexpr std::array<std::string_view, 3> kSilence{"low", "medium", "high"};
constexpr std::array<std::string_view, 3> kSilenceDebug{"Low", "Medium", "High"};
constexpr std::array<std::string_view, 2> kVocals{"music", "vocals"};
constexpr std::array<std::string_view, 2> kVocalsDebug{"Music", "Vocals"};

// Keeps the code from make but replaces its message with specific text.
AppError limit_error(ErrorCode code, std::string message) {
  AppError e = AppError::make(code);
  e.message = std::move(message);
  return e;
}

}  // namespace

// Any Scale other than Two prints as "4".
std::string_view to_string(Scale v) { return v == Scale::Two ? "2" : "4"; }
std::string_view to_string(Strength v) { return kStrength.at(static_cast<size_t>(v)); }
std::string_view to_string(TrimMinPause v) { return kMinPause.at(static_cast<size_t>(v)); }
std::string_view to_string(SilenceLevel v) { return kSilence.at(static_cast<size_t>(v)); }
std::string_view to_string(VocalsExport v) { return kVocals.at(static_cast<size_t>(v)); }
std::string_view to_string(AudioFormat v) {
  // AudioFormat and AudioExportFormat list their names in different orders; each array follows its
  // own enum.
  constexpr std::array<std::string_view, 4> names{"wav", "mp3", "m4a", "flac"};
  return names.at(static_cast<size_t>(v));
}
std::string_view to_string(AudioExportFormat v) {
  constexpr std::array<std::string_view, 4> names{"wav", "flac", "mp3", "m4a"};
  return names.at(static_cast<size_t>(v));
}

std::expected<Scale, std::string> parse_scale(const nlohmann::ordered_json& value) {
  // The result is the position in {"2", "4"}: "2" gives 0, which is Two, and "4" gives 1, which is
  // Four.
  auto r = detail::parse_named<int>(value, std::array<std::string_view, 2>{"2", "4"});
  if (!r) return std::unexpected(r.error());
  return *r == 0 ? Scale::Two : Scale::Four;
}
std::expected<Strength, std::string> parse_strength(const nlohmann::ordered_json& value) {
  return detail::parse_named<Strength>(value, kStrength);
}
std::expected<TrimMinPause, std::string> parse_trim_min_pause(const nlohmann::ordered_json& value) {
  return detail::parse_named<TrimMinPause>(value, kMinPause);
}
std::expected<SilenceLevel, std::string> parse_silence_level(const nlohmann::ordered_json& value) {
  return detail::parse_named<SilenceLevel>(value, kSilence);
}
std::expected<VocalsExport, std::string> parse_vocals_export(std::string_view text) {
  // The raw text is wrapped in a JSON string so the same name parser can read it.
  return detail::parse_named<VocalsExport>(nlohmann::ordered_json(std::string(text)), kVocals);
}

Feature FeatureOptions::feature() const {
  // Must follow the order of the variant's alternatives: index 0 is Trim through index 6, which is
  // Deblur.
  static constexpr std::array<Feature, 7> kByIndex{Feature::Trim,    Feature::Dereverb, Feature::Vocals,
                                                   Feature::Upscale, Feature::Denoise,  Feature::Sharpen,
                                                   Feature::Deblur};
  return kByIndex.at(value.index());
}

// Only Denoise, Sharpen and Deblur carry a strength; every other feature gives none.
std::optional<Strength> FeatureOptions::strength() const {
  if (auto* d = get<options::Denoise>()) return d->strength;
  if (auto* s = get<options::Sharpen>()) return s->strength;
  if (auto* b = get<options::Deblur>()) return b->strength;
  return std::nullopt;
}

uint32_t FeatureOptions::upscale_factor() const {
  if (const auto* up = get<options::Upscale>()) return factor(up->scale);
  // Every feature other than Upscale gives 1, so callers can multiply dimensions by the result
  // without checking the feature.
  return 1;
}

bool FeatureOptions::processing_matches(const FeatureOptions& a, const FeatureOptions& b) {
  // Any two Vocals options match whatever stem they export; every other pair must be equal.
  if (a.get<options::Vocals>() && b.get<options::Vocals>()) return true;
  return a == b;
}

Result<> FeatureOptions::validate_output(const FeatureOptions& options, Module studio, uint32_t width,
                                         uint32_t height) {
  const auto* up = options.get<options::Upscale>();
  // Widened to 64 bits so the products below cannot overflow.
  const uint64_t w = width, h = height;
  if (studio == Module::Video && up) {
    // The source must fit 1080p in either orientation: short side at most 1080 and long side at
    // most 1920. Example: 1920×1080 with a factor of 2 gives 3840×2160 and passes; with a factor
    // of 4 it gives 7680 wide and fails.
    if (std::min(w, h) > 1080 || std::max(w, h) > 1920) {
      return fail(AppError::unsupported_video("Upscale supports up to 1080p video; Denoise works up to 4K."));
    }
    const uint64_t ow = w * factor(up->scale), oh = h * factor(up->scale);
    if (ow > 3840 || oh > 3840 || std::min(ow, oh) > 2160) {
      return fail(
          limit_error(ErrorCode::TooLarge, "Too large to upscale — the result would exceed 3840×2160 px."));
    }
    return {};
  }
  if (studio == Module::Image && up) {
    const uint64_t ow = w * factor(up->scale), oh = h * factor(up->scale);
    // Images are limited on each side by kUpscaleMaxSide and in total pixels by kUpscaleMaxPixels.
    if (ow > kUpscaleMaxSide || oh > kUpscaleMaxSide || ow * oh > kUpscaleMaxPixels) {
      return fail(
          limit_error(ErrorCode::TooLarge, "Too large to upscale — " + std::string(kUpscaleLimitText)));
    }
    return {};
  }
  // Audio refuses Upscale, Sharpen and Deblur; the other features pass.
  if (studio == Module::Audio && (up || options.get<options::Sharpen>() || options.get<options::Deblur>())) {
    return fail(limit_error(ErrorCode::TooLarge, "Unsupported for Audio Studio."));
  }
  // Video and Image without Upscale have no size limit here.
  return {};
}

nlohmann::ordered_json FeatureOptions::to_json() const {
  nlohmann::ordered_json j;
  // Dereverb writes only this member; every feature without a branch of its own below writes
  // "strength".
  j["feature"] = std::string(corvel::to_string(feature()));
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, options::Trim>) {
          j["minPause"] = std::string(corvel::to_string(o.min_pause));
          j["silence"] = std::string(corvel::to_string(o.silence));
        } else if constexpr (std::is_same_v<T, options::Vocals>) {
          j["export"] = std::string(corvel::to_string(o.export_stem));
        } else if constexpr (std::is_same_v<T, options::Upscale>) {
          j["scale"] = std::string(corvel::to_string(o.scale));
        } else if constexpr (!std::is_same_v<T, options::Dereverb>) {
          j["strength"] = std::string(corvel::to_string(o.strength));
        }
      },
      value);
  return j;
}

// Checks the feature first, then the members that feature needs. A missing member gives "missing
// field `name`", and a parse error passes through unchanged. Other members are ignored.
std::expected<FeatureOptions, std::string> FeatureOptions::from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::unexpected(std::string("options must be an object"));
  if (!j.contains("feature")) return std::unexpected(std::string("missing field `feature`"));
  auto feature = parse_feature(j.at("feature"));
  if (!feature) return std::unexpected(feature.error());
  // Returns a copy of the member, or the missing-field message.
  auto field = [&](const char* key) -> std::expected<nlohmann::ordered_json, std::string> {
    if (!j.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
    return j.at(key);
  };
  // The tag only carries the option type; a fresh option of that type is built and its strength is
  // set.
  auto with_strength = [&](auto tag) -> std::expected<FeatureOptions, std::string> {
    auto f = field("strength");
    if (!f) return std::unexpected(f.error());
    auto s = parse_strength(*f);
    if (!s) return std::unexpected(s.error());
    decltype(tag) o;
    o.strength = *s;
    return FeatureOptions(o);
  };
  switch (*feature) {
    case Feature::Trim: {
      auto mp = field("minPause");
      if (!mp) return std::unexpected(mp.error());
      auto m = parse_trim_min_pause(*mp);
      if (!m) return std::unexpected(m.error());
      auto sl = field("silence");
      if (!sl) return std::unexpected(sl.error());
      auto s = parse_silence_level(*sl);
      if (!s) return std::unexpected(s.error());
      return FeatureOptions(options::Trim{*m, *s});
    }
    case Feature::Dereverb:
      return FeatureOptions(options::Dereverb{});
    case Feature::Vocals: {
      auto ex = field("export");
      if (!ex) return std::unexpected(ex.error());
      // The type is checked here because parse_vocals_export takes text, while the other parsers
      // take a JSON value.
      if (!ex->is_string()) return std::unexpected(std::string("invalid type for `export`"));
      auto v = parse_vocals_export(ex->get<std::string>());
      if (!v) return std::unexpected(v.error());
      return FeatureOptions(options::Vocals{*v});
    }
    case Feature::Upscale: {
      auto sc = field("scale");
      if (!sc) return std::unexpected(sc.error());
      auto s = parse_scale(*sc);
      if (!s) return std::unexpected(s.error());
      return FeatureOptions(options::Upscale{*s});
    }
    case Feature::Denoise:
      return with_strength(options::Denoise{});
    case Feature::Sharpen:
      return with_strength(options::Sharpen{});
    case Feature::Deblur:
      return with_strength(options::Deblur{});
  }
  // Reached only when the parsed feature is none of the cases above.
  return std::unexpected(std::string("unknown feature"));
}

std::string FeatureOptions::debug() const {
  // Writes the feature's debug name followed by its fields, for example " { min_pause: Half,
  // silence: Low }" for Trim; Dereverb gets no braces.
  std::string out(debug_name(feature()));
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, options::Trim>) {
          out += " { min_pause: " + std::string(kMinPauseDebug.at(static_cast<size_t>(o.min_pause))) +
                 ", silence: " + std::string(kSilenceDebug.at(static_cast<size_t>(o.silence))) + " }";
        } else if constexpr (std::is_same_v<T, options::Vocals>) {
          out += " { export: " + std::string(kVocalsDebug.at(static_cast<size_t>(o.export_stem))) + " }";
        } else if constexpr (std::is_same_v<T, options::Upscale>) {
          out += std::string(" { scale: ") + (o.scale == Scale::Two ? "Two" : "Four") + " }";
        } else if constexpr (!std::is_same_v<T, options::Dereverb>) {
          out += " { strength: " + std::string(kStrengthDebug.at(static_cast<size_t>(o.strength))) + " }";
        }
      },
      value);
  return out;
}

}  // namespace corvel

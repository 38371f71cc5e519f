// The feature the user chose for the open file, with its setting, and the rules built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "corvel/errors.h"
#include "corvel/jobs_records.h"

namespace corvel {

enum class Scale { Two = 2, Four = 4 };
enum class Strength { Light, Medium, Full };
enum class TrimMinPause { Half, One, Two };
enum class SilenceLevel { Low, Medium, High };
enum class VocalsExport { Music, Vocals };
// The container of an accepted recording.
enum class AudioFormat { Wav, Mp3, M4a, Flac };
// The file format of an audio export.
enum class AudioExportFormat { Wav, Flac, Mp3, M4a };

inline uint32_t factor(Scale s) { return static_cast<uint32_t>(s); }

// The largest image upscale result, and the words every refusal of a larger one ends with.
inline constexpr uint64_t kUpscaleMaxSide = 16384;
inline constexpr uint64_t kUpscaleMaxPixels = 200'000'000;
inline constexpr std::string_view kUpscaleLimitText = "the result would exceed 16384 px or 200 MP.";

std::string_view to_string(Scale v);
std::string_view to_string(Strength v);
std::string_view to_string(TrimMinPause v);
std::string_view to_string(SilenceLevel v);
std::string_view to_string(VocalsExport v);
// "wav", "mp3", "m4a", "flac": the interface's names, also the extensions.
std::string_view to_string(AudioFormat v);
std::string_view to_string(AudioExportFormat v);

std::expected<Scale, std::string> parse_scale(const nlohmann::ordered_json& value);
std::expected<Strength, std::string> parse_strength(const nlohmann::ordered_json& value);
std::expected<TrimMinPause, std::string> parse_trim_min_pause(const nlohmann::ordered_json& value);
std::expected<SilenceLevel, std::string> parse_silence_level(const nlohmann::ordered_json& value);
// Accepts exactly "music" or "vocals".
std::expected<VocalsExport, std::string> parse_vocals_export(std::string_view text);

namespace options {
struct Trim {
  TrimMinPause min_pause = TrimMinPause::One;
  SilenceLevel silence = SilenceLevel::Medium;
  bool operator==(const Trim&) const = default;
};
struct Dereverb {
  bool operator==(const Dereverb&) const = default;
};
struct Vocals {
  VocalsExport export_stem = VocalsExport::Vocals;
  bool operator==(const Vocals&) const = default;
};
struct Upscale {
  Scale scale = Scale::Two;
  bool operator==(const Upscale&) const = default;
};
struct Denoise {
  Strength strength = Strength::Medium;
  bool operator==(const Denoise&) const = default;
};
struct Sharpen {
  Strength strength = Strength::Medium;
  bool operator==(const Sharpen&) const = default;
};
struct Deblur {
  Strength strength = Strength::Medium;
  bool operator==(const Deblur&) const = default;
};
}  // namespace options

struct FeatureOptions {
  std::variant<options::Trim, options::Dereverb, options::Vocals, options::Upscale, options::Denoise,
               options::Sharpen, options::Deblur>
      value;

  FeatureOptions() : value(options::Upscale{}) {}
  template <typename T>
  FeatureOptions(T v) : value(std::move(v)) {}

  Feature feature() const;
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  // The strength of denoise, sharpen and deblur; none for the other features.
  std::optional<Strength> strength() const;
  // How many times larger the result is on each side: the upscale factor, 1 for every other feature.
  uint32_t upscale_factor() const;

  bool operator==(const FeatureOptions&) const = default;

  // Can a result computed for `a` stand for `b`? Equal options, or two separations (one run yields
  // both stems).
  static bool processing_matches(const FeatureOptions& a, const FeatureOptions& b);
  // Is this feature allowed for the studio and this input size (upscale output limits included)?
  static Result<> validate_output(const FeatureOptions& options, Module studio, uint32_t width,
                                  uint32_t height);

  // {"feature":"upscale","scale":"2"}: the engine's own form, parameters as strings.
  nlohmann::ordered_json to_json() const;
  static std::expected<FeatureOptions, std::string> from_json(const nlohmann::ordered_json& value);
  // Upscale { scale: Two }
  std::string debug() const;
};

}  // namespace corvel

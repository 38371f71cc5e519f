// Start-up configuration: the few environment variables that change how the program behaves, read and
// checked once while the shell sets up, then copied whole to every module that needs them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// A set but invalid environment variable; start-up stops with its text form.
struct ConfigError {
  std::string variable;

  // "Invalid CORVEL_EP configuration"
  std::string what() const;
  // "ConfigError(CORVEL_EP)"
  std::string debug() const;
  bool operator==(const ConfigError&) const = default;
};

struct Config {
  std::string models_base;                  // model download server, no trailing "/"
  std::string api_base;                     // service API in canonical form, no trailing "/"
  std::optional<std::string> models_dir;    // exactly as set in the environment
  std::optional<std::string> h264_encoder;  // ffmpeg encoder name replacing the default one
  bool cpu_only = false;

  // Reads the process environment.
  static std::expected<Config, ConfigError> from_env();
  // The same rules over a lookup of variable values (the raw bytes; none when absent).
  static std::expected<Config, ConfigError> from_lookup(
      const std::function<std::optional<std::string>(std::string_view)>& lookup);
  static std::expected<Config, ConfigError> from_vars(const std::map<std::string, std::string>& vars);

  // `models_dir` when set, else "models" in the data folder. Neither created nor tested.
  std::filesystem::path models_directory(const std::filesystem::path& data) const;

  bool operator==(const Config&) const = default;
};

namespace config {

inline constexpr std::string_view kEp = "CORVEL_EP";
inline constexpr std::string_view kModelsDir = "CORVEL_MODELS_DIR";
inline constexpr std::string_view kModelsBase = "CORVEL_MODELS_BASE";
inline constexpr std::string_view kApiBase = "CORVEL_API_BASE";
inline constexpr std::string_view kH264Encoder = "CORVEL_H264_ENCODER";

// The built-in origins used when the variables are unset.
std::string_view default_models_base();
std::string_view default_api_base();

// The API base as the HTTP client compares origins with it: lower-case scheme and host, no default
// port, "localhost" as "127.0.0.1", no trailing "/". Does not check for credentials, query or fragment.
std::expected<std::string, ConfigError> canonical_http_origin(std::string_view text);

}  // namespace config
}  // namespace corvel

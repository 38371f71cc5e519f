/*
 * Builds the program's configuration from environment variables through one lookup function, so
 * from_env (the process environment) and from_vars (a given map) share the checks in from_lookup.
 * A value that is absent, not UTF-8 or blank counts as unset and takes its default. An execution
 * provider other than "cpu", an unacceptable base URL or a bad encoder name refuses the whole
 * configuration, and the error names the variable. The API base is rewritten to its canonical
 * serialized form; the models base keeps its trimmed text, minus trailing slashes.
 */
#include "corvel/config.h"

#include <cstdlib>

#include "corvel/text.h"
#include "corvel/url.h"

// The product's own servers; a build can point them elsewhere.
#ifndef CORVEL_DEFAULT_MODELS_BASE
#define CORVEL_DEFAULT_MODELS_BASE "https://models.corvel.studio"
#endif
#ifndef CORVEL_DEFAULT_API_BASE
#define CORVEL_DEFAULT_API_BASE "https://api.corvel.studio"
#endif

namespace corvel {
namespace {

ConfigError error_for(std::string_view variable) { return ConfigError{std::string(variable)}; }

// A variable counts as unset when absent, not UTF-8, or blank.
std::optional<std::string> read_var(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                                    std::string_view name) {
  auto value = lookup(name);
  // The order matters: trim_unicode_space requires valid UTF-8, so it runs only after is_utf8 has
  // passed. The value returned is the untrimmed text.
  if (!value || !text::is_utf8(*value) || text::trim_unicode_space(*value).empty()) return std::nullopt;
  return value;
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// A base URL may carry a port and a path, nothing that would leak or be silently dropped.
bool acceptable_base(std::string_view trimmed) {
  const auto u = url::parse(trimmed);
  // Credentials, a query or a fragment refuse the base, because paths are appended to it and those
  // parts would leak or be dropped.
  return u && !u->host.empty() && u->username.empty() && u->password.empty() && !u->query && !u->fragment;
}

// An empty name would pass, but read_var never returns a blank value, so at least one character is
// checked.
bool is_encoder_name(std::string_view name) {
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string ConfigError::what() const { return "Invalid " + variable + " configuration"; }
std::string ConfigError::debug() const { return "ConfigError(" + variable + ")"; }

std::expected<Config, ConfigError> Config::from_env() {
  return from_lookup([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::expected<Config, ConfigError> Config::from_vars(const std::map<std::string, std::string>& vars) {
  return from_lookup([&vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<Config, ConfigError> Config::from_lookup(
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  Config config;
  if (const auto ep = read_var(lookup, config::kEp)) {
    // The comparison uses the untrimmed value, so " cpu" with surrounding spaces is refused.
    if (*ep != "cpu") return std::unexpected(error_for(config::kEp));
    config.cpu_only = true;
  }
  config.models_dir = read_var(lookup, config::kModelsDir);
  const std::string models_base =
      read_var(lookup, config::kModelsBase).value_or(std::string(config::default_models_base()));
  const std::string api_base =
      read_var(lookup, config::kApiBase).value_or(std::string(config::default_api_base()));

  const std::string_view models_trimmed = text::trim_unicode_space(models_base);
  if (!acceptable_base(models_trimmed)) return std::unexpected(error_for(config::kModelsBase));
  if (!acceptable_base(text::trim_unicode_space(api_base)))
    return std::unexpected(error_for(config::kApiBase));
  // The model base keeps the text as typed; only the API base is normalised.
  config.models_base = without_trailing_slashes(models_trimmed);
  // The untrimmed text is passed because canonical_http_origin checks UTF-8 and trims by itself.
  auto canonical = config::canonical_http_origin(api_base);
  if (!canonical) return std::unexpected(canonical.error());
  config.api_base = std::move(*canonical);

  if (auto encoder = read_var(lookup, config::kH264Encoder)) {
    if (!is_encoder_name(*encoder)) return std::unexpected(error_for(config::kH264Encoder));
    config.h264_encoder = std::move(encoder);
  }
  return config;
}

std::filesystem::path Config::models_directory(const std::filesystem::path& data) const {
  // A configured folder is used as given: it is neither checked nor created here.
  if (models_dir) return std::filesystem::path(*models_dir);
  return data / "models";
}

namespace config {

std::string_view default_models_base() { return CORVEL_DEFAULT_MODELS_BASE; }
std::string_view default_api_base() { return CORVEL_DEFAULT_API_BASE; }

std::expected<std::string, ConfigError> canonical_http_origin(std::string_view text) {
  if (!text::is_utf8(text)) return std::unexpected(error_for(kApiBase));
  auto u = url::parse(text::trim_unicode_space(text));
  if (!u) return std::unexpected(error_for(kApiBase));
  // The HTTP client compares request origins with this text, so both spellings of the loopback host
  // must end up the same.
  if (u->host == "localhost") u->host = "127.0.0.1";
  return without_trailing_slashes(u->serialize());
}

}  // namespace config
}  // namespace corvel

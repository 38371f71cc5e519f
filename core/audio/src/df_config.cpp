// Reading the speech denoiser's "config.ini".
#include "corvel/df_config.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "corvel/text.h"

namespace corvel::audio_dfn {
namespace {

// Calls `setting(key, value)` for every setting of `section`, in text order. Lines end at "\n" (a "\r"
// before it goes with the break), ";" starts a comment, and a line "[name]" opens section "name".
template <typename Setting>
void for_each_setting(std::string_view text, std::string_view section, Setting&& setting) {
  // When the text is not valid UTF-8, a lossily converted copy is parsed instead. `valid` stays in
  // scope for the whole loop because `text` and every view passed to `setting` then point into it.
  // For valid input it stays empty and `text` is left as given.
  const std::string valid = text::is_utf8(text) ? std::string() : text::utf8_lossy(text);
  if (!valid.empty()) text = valid;
  // No section is open until the first header, so settings above it never match any section.
  std::optional<std::string_view> current;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no break; npos then empties `text` and the loop ends after that line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The comment is cut off before trimming, so "[df] ; note" still reads as a header and "sr =
    // 48000 ; rate" gives the value "48000"; a value can therefore never contain ";".
    line = text::trim_unicode_space(line.substr(0, line.find(';')));
    if (line.empty()) continue;
    // "[]" opens a section with an empty name, and section names are matched by exact,
    // case-sensitive text.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    if (current != section) continue;
    const size_t equals = line.find('=');
    // Lines inside the section that have no "=" are skipped without notice.
    if (equals == std::string_view::npos) continue;
    // The split is at the first "=", so "a = b = c" gives key "a" and value "b = c"; "=5" gives an
    // empty key.
    setting(text::trim_unicode_space(line.substr(0, equals)),
            text::trim_unicode_space(line.substr(equals + 1)));
  }
}

// Decimal unsigned 64-bit text, an optional "+" in front and nothing else.
std::optional<uint64_t> parse_u64(std::string_view value) {
  // Only "+" is removed, so "-5", a bare "+" and a space after the sign all fail the digit check
  // below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  uint64_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // Overflow past 2^64 - 1 comes back as an error, and trailing text such as "12kHz" leaves `end`
  // short; both give no value.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only `a` is lowered, so `b` must already be lowercase, as every literal passed here is.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point text as a 32-bit float: sign, digits with an optional point (digits on at least
// one side), an optional exponent; or "inf", "infinity", "nan" in any letter case.
std::optional<float> parse_f32(std::string_view value) {
  bool negative = false;
  // The sign is taken off here because from_chars does not accept a leading "+" for floating
  // point; it is put back at the end.
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (equals_ignoring_case(value, "inf") || equals_ignoring_case(value, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  // A sign before "nan" is accepted and dropped.
  if (equals_ignoring_case(value, "nan")) return std::numeric_limits<float>::quiet_NaN();

  size_t i = 0, digits = 0;
  while (i < value.size() && is_digit(value[i])) ++i, ++digits;
  if (i < value.size() && value[i] == '.') {
    ++i;
    while (i < value.size() && is_digit(value[i])) ++i, ++digits;
  }
  // A digit is needed on at least one side of the point, so "", "." and "e5" are rejected while
  // "5." and ".5" pass.
  if (digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
    ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative_exponent = value[i++] == '-';
    const size_t exponent_start = i;
    while (i < value.size() && is_digit(value[i])) ++i;
    // An exponent mark must be followed by digits, so "1e" and "1e+" are rejected.
    if (i == exponent_start) return std::nullopt;
  }
  // Anything after the number, such as "0.5 dB", rejects the whole value.
  if (i != value.size()) return std::nullopt;

  float out = 0.0f;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range the value rounds to infinity or to zero, as the decimal reader's rounding
    // would have it.
    double wide = 0.0;
    // Example: "1e-50" is below the float range but fits a double, so the cast rounds it to 0;
    // "1e400" overflows a double as well and goes to the branch below, giving infinity.
    const auto wide_result = std::from_chars(value.data(), value.data() + value.size(), wide);
    if (wide_result.ec == std::errc()) {
      out = static_cast<float>(wide);
    } else {
      // Only the exponent's sign decides here: a too-large negative exponent gives zero, otherwise
      // infinity. The mantissa's sign is applied at the return.
      out = negative_exponent ? 0.0f : std::numeric_limits<float>::infinity();
    }
  } else if (ec != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

}  // namespace

Result<DfConfig> parse_df_config(std::string_view text) {
  // std::less<> lets `find` take the string_view names below without building strings;
  // insert_or_assign means a repeated key keeps its last value.
  std::map<std::string, std::string, std::less<>> df;
  for_each_setting(text, "df", [&](std::string_view key, std::string_view value) {
    df.insert_or_assign(std::string(key), std::string(value));
  });

  DfConfig config;
  // Each entry points at exactly one destination: `integer` for whole-number fields, `real` for
  // norm_tau.
  struct Key {
    std::string_view name;
    uint64_t* integer;
    float* real;
  };
  const Key keys[] = {
      {"sr", &config.sr, nullptr},
      {"fft_size", &config.fft_size, nullptr},
      {"hop_size", &config.hop_size, nullptr},
      {"nb_erb", &config.nb_erb, nullptr},
      {"nb_df", &config.nb_df, nullptr},
      {"norm_tau", nullptr, &config.norm_tau},
      {"df_order", &config.df_order, nullptr},
      {"df_lookahead", &config.df_lookahead, nullptr},
      {"min_nb_erb_freqs", &config.min_nb_erb_freqs, nullptr},
  };
  for (const Key& key : keys) {
    const auto found = df.find(key.name);
    // Keys are checked in table order, so the first missing key in this list is the one reported.
    if (found == df.end()) return fail(AppError::internal("config.ini missing df." + std::string(key.name)));
    if (key.integer != nullptr) {
      const std::optional<uint64_t> value = parse_u64(found->second);
      if (!value) return fail(AppError::internal("bad " + std::string(key.name)));
      *key.integer = *value;
    } else {
      const std::optional<float> value = parse_f32(found->second);
      if (!value) return fail(AppError::internal("bad " + std::string(key.name)));
      *key.real = *value;
    }
  }
  // conv_lookahead is never read from [df]; it is fixed at 2 here, and only parse_df_config_full
  // can change it.
  config.conv_lookahead = 2;
  return config;
}

Result<DfConfig> parse_df_config_full(std::string_view text) {
  Result<DfConfig> config = parse_df_config(text);
  // A failure on the required [df] keys is returned unchanged, before the second section is read.
  if (!config) return config;
  bool bad = false;
  for_each_setting(text, "deepfilternet", [&](std::string_view key, std::string_view value) {
    // Other keys in [deepfilternet] are ignored.
    if (key != "conv_lookahead") return;
    if (const std::optional<uint64_t> parsed = parse_u64(value)) {
      config->conv_lookahead = *parsed;
    } else {
      // One bad value fails the whole parse even if a later conv_lookahead line is valid; among
      // several valid lines, the last one wins.
      bad = true;
    }
  });
  if (bad) return fail(AppError::internal("bad conv_lookahead"));
  return config;
}

}  // namespace corvel::audio_dfn

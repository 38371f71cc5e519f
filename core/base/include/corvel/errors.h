// The one error record of the engine: a code, the sentence the user sees, an optional button label and
// an optional technical detail. Every fallible engine operation returns std::expected<T, AppError>.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace corvel {

enum class ErrorCode {
  UnsupportedFormat,
  CorruptFile,
  TooLarge,
  UnsupportedVideo,
  UnsupportedAudio,
  GpuUnsupported,
  GpuMemory,
  ModelMissing,
  ModelCorrupt,
  InferenceFailed,
  EncodeFailed,
  DiskFull,
  WriteDenied,
  Network,
  Internal,
  UpdateRequired,
};

// "E_DISK_FULL" and so on: codes travel by name, never by number.
std::string_view error_code_json(ErrorCode code);
// The variant name ("DiskFull"), used in log fields.
std::string_view error_code_debug(ErrorCode code);

struct AppError {
  ErrorCode code;
  std::string message;
  std::optional<std::string> action;
  std::optional<std::string> detail;

  // The code's default message (with a fresh id for "<id>") and default action, no detail.
  static AppError make(ErrorCode code);
  static AppError internal(std::string detail);
  static AppError unsupported_format(bool video);
  static AppError unsupported_video(std::string message);
  static AppError unsupported_audio(std::string message);

  // The display form is the message alone.
  const std::string& what() const { return message; }
  // AppError { code: DiskFull, message: "...", action: Some("..."), detail: None }
  std::string debug() const;
  // {"code":..,"message":..,"action":..|null[,"detail":..]}
  nlohmann::ordered_json to_json() const;
  std::string to_json_string() const;
  // The command-error value handed to the interface: the JSON form, or the writer's error text as a
  // JSON string when the JSON form cannot be produced.
  nlohmann::ordered_json into_command_error() &&;

  bool operator==(const AppError&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const AppError& e) { return os << e.debug(); }

template <typename T = void>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

// A fresh random UUID (version 4), lower-case hyphenated, 36 characters.
std::string new_uuid();
// True for a lower-case or upper-case hyphenated UUID of 36 characters.
bool is_uuid(std::string_view text);

// Compact JSON that never throws on invalid UTF-8 (bad bytes are replaced).
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace corvel

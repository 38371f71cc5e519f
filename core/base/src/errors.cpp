/*
 * Maps each ErrorCode to its JSON name, debug name, user message and optional action through one
 * fixed table, and builds AppError values from it. make fills the message from the code's row and
 * substitutes placeholders. The named constructors start from make, then set detail or replace the
 * message. An AppError renders either as a debug string or as ordered JSON, which
 * into_command_error re-parses. UUID creation and checking live here too, along with the one
 * compact JSON writer, which replaces invalid UTF-8 instead of throwing.
 */
#include "corvel/errors.h"

#include <uuid/uuid.h>

#include <array>

namespace corvel {
namespace {

// One table row: json is the name to_json writes, debug the name debug() prints, and message the
// user text, which may hold <id> or <size>.
struct CodeInfo {
  std::string_view json;
  std::string_view debug;
  std::string_view message;
  std::string_view action;  // empty: the code has no action
};

// info picks a row by the numeric value of ErrorCode, so rows must stay in enum order; a value
// past the 16th row makes at() throw std::out_of_range.
constexpr std::array<CodeInfo, 16> kCodes{{
    {"E_UNSUPPORTED_FORMAT", "UnsupportedFormat", "This file type isn't supported. Use JPEG, PNG or WebP.",
     "Choose another file"},
    {"E_CORRUPT_FILE", "CorruptFile", "This file can't be read. It may be damaged.", "Choose another file"},
    {"E_TOO_LARGE", "TooLarge", "This image is larger than 16384 px or 100 MP.", "Choose another file"},
    {"E_UNSUPPORTED_VIDEO", "UnsupportedVideo", "This video is not supported.", "Choose another file"},
    {"E_UNSUPPORTED_AUDIO", "UnsupportedAudio", "This recording is not supported.", "Choose another file"},
    {"E_GPU_UNSUPPORTED", "GpuUnsupported",
     "No supported GPU found. Corvel Studio needs an NVIDIA GPU with 4 GB or more (Windows) or an Apple "
     "Silicon Mac.",
     ""},
    {"E_GPU_MEMORY", "GpuMemory",
     "Your GPU ran out of memory. Close other apps that use the GPU and try again.", "Try again"},
    {"E_MODEL_MISSING", "ModelMissing", "This feature needs a one-time download (<size>).", "Download model"},
    {"E_MODEL_CORRUPT", "ModelCorrupt", "The AI model file was damaged and has been removed.",
     "Download again"},
    {"E_INFERENCE_FAILED", "InferenceFailed", "AI processing failed. Your file wasn't changed.", "Try again"},
    {"E_ENCODE_FAILED", "EncodeFailed", "The file couldn't be saved. Your source file wasn't changed.",
     "Try again"},
    {"E_DISK_FULL", "DiskFull", "Not enough free space in this folder.", "Choose another folder"},
    {"E_WRITE_DENIED", "WriteDenied", "Corvel Studio can't write to this folder.", "Choose another folder"},
    {"E_NETWORK", "Network", "Can't reach Corvel Studio. Check your connection.", "Try again"},
    {"E_INTERNAL", "Internal", "Something went wrong (code E_INTERNAL-<id>). Your file wasn't changed.",
     "Open logs folder"},
    {"E_UPDATE_REQUIRED", "UpdateRequired", "Update Corvel Studio to keep using it.", ""},
}};

const CodeInfo& info(ErrorCode code) { return kCodes.at(static_cast<size_t>(code)); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Each search resumes after the inserted text, so a replacement that contains from is not
  // scanned again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Appends None, or Some("...") with the text JSON-quoted, so quotes and control characters are
// escaped and invalid UTF-8 becomes U+FFFD.
void debug_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  out += nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ")";
}

}  // namespace

std::string_view error_code_json(ErrorCode code) { return info(code).json; }
std::string_view error_code_debug(ErrorCode code) { return info(code).debug; }

AppError AppError::make(ErrorCode code) {
  const CodeInfo& ci = info(code);
  std::string message(ci.message);
  // A fresh id is drawn for every error, so each internal error can be told apart in a report.
  const std::string id = new_uuid();
  replace_all(message, "<id>", id);
  // No size is known here, so E_MODEL_MISSING always reads "(size unavailable)"; for codes without
  // the placeholders both calls change nothing.
  replace_all(message, "<size>", "size unavailable");
  std::optional<std::string> action;
  // An empty action in the table becomes nullopt, which to_json writes as null.
  if (!ci.action.empty()) action = std::string(ci.action);
  return AppError{code, std::move(message), std::move(action), std::nullopt};
}

AppError AppError::internal(std::string detail) {
  AppError e = make(ErrorCode::Internal);
  e.detail = std::move(detail);
  return e;
}

AppError AppError::unsupported_format(bool video) {
  AppError e = make(ErrorCode::UnsupportedFormat);
  // The video variant keeps code E_UNSUPPORTED_FORMAT and its action; only the text differs.
  if (video) e.message = "This file type isn't supported. Use MP4 or MOV.";
  return e;
}

AppError AppError::unsupported_video(std::string message) {
  AppError e = make(ErrorCode::UnsupportedVideo);
  e.message = std::move(message);
  return e;
}

AppError AppError::unsupported_audio(std::string message) {
  AppError e = make(ErrorCode::UnsupportedAudio);
  e.message = std::move(message);
  return e;
}

std::string AppError::debug() const {
  std::string out = "AppError { code: ";
  out += error_code_debug(code);
  out += ", message: ";
  out += nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ", action: ";
  debug_text(out, action);
  out += ", detail: ";
  debug_text(out, detail);
  out += " }";
  return out;
}

nlohmann::ordered_json AppError::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = std::string(error_code_json(code));
  j["message"] = message;
  // The action key is always written, as null when there is none, while detail is omitted when
  // unset; ordered_json keeps the keys in insertion order.
  j["action"] = action ? nlohmann::ordered_json(*action) : nlohmann::ordered_json(nullptr);
  if (detail) j["detail"] = *detail;
  return j;
}

std::string AppError::to_json_string() const { return dump_json(to_json()); }

nlohmann::ordered_json AppError::into_command_error() && {
  try {
    // Round-trip through the writer so that texts that are not valid UTF-8 are made safe here, not
    // at the web view.
    return nlohmann::ordered_json::parse(to_json_string());
  } catch (const std::exception& ex) {
    // A parse failure reaches the caller as a bare JSON string holding the exception text, not as
    // an object.
    return nlohmann::ordered_json(std::string(ex.what()));
  }
}

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters of canonical text plus the NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

// Accepts the 8-4-4-4-12 layout of hex digits in either case, without checking version or variant
// bits.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvel

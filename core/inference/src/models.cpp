// The built-in manifest and its lookups.
#include "corvel/models.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "corvel/strict_json.h"

#ifndef CORVEL_DEFAULT_MODELS_BASE
#error "CORVEL_DEFAULT_MODELS_BASE must name the default model download server"
#endif

namespace corvel::models {
namespace {

// The eight published models. Each URL is the default models base, the file's SHA-256 digest and its
// name. The digests are those of the files the release publishes; the release writes them here.
constexpr std::string_view kBundledText =
    R"json({
  "models": [
    {
      "id": "upscale-photo-2x",
      "name": "Photo Upscale 2\u00d7",
      "features": [
        "image.upscale"
      ],
      "file": "upscale-photo-2x-span-fp16-512.onnx",
      "sha256": "a32fb2275ef48c296a88d1a8ec2a5d9730d41b616355a1eed237b2303504cfab",
      "size": 838263,
      "url": ")json" CORVEL_DEFAULT_MODELS_BASE
    R"json(/a32fb2275ef48c296a88d1a8ec2a5d9730d41b616355a1eed237b2303504cfab/upscale-photo-2x-span-fp16-512.onnx",
      "scale": 2,
      "license": "CC-BY-4.0",
      "tile": 512
    },
    {
      "id": "upscale-photo-4x",
      "name": "Photo Upscale 4\u00d7",
      "features": [
        "image.upscale"
      ],
      "file": "upscale-photo-4x-span-fp16-512.onnx",
      "sha256": "f244443e4d1f73ddf4f906a424644cb8e78f1eb17766ee6ef84df5914f92d9f2",
      "size": 869441,
      "url": ")json" CORVEL_DEFAULT_MODELS_BASE
    R"json(/f244443e4d1f73ddf4f906a424644cb8e78f1eb17766ee6ef84df5914f92d9f2/upscale-photo-4x-span-fp16-512.onnx",
      "scale": 4,
      "license": "CC-BY-4.0",
      "tile": 512
    },
    {
      "id": "upscale-video",
      "name": "Video Upscale",
      "features": [
        "video.upscale"
      ],
      "file": "upscale-video-2x-frame.onnx",
      "sha256": "e450111ea5b036264e4174c2facd3fc5bfb2b873b21df2dc9c5d428e507d343e",
      "size": 4868457,
      "url": ")json" CORVEL_DEFAULT_MODELS_BASE
    R"json(/e450111ea5b036264e4174c2facd3fc5bfb2b873b21df2dc9c5d428e507d343e/upscale-video-2x-frame.onnx",
      "scale": 2,
      "license": "BSD-3-Clause",
      "dynamic": true
    },
    {
      "id": "denoise",
      "name": "Denoise",
      "features": [
        "image.denoise",
        "image.sharpen",
        "video.denoise"
      ],
      "file": "denoise-ffdnet-fp16-512.onnx",
      "sha256": "8165f77d28e6cc89d7de9787e06886bb3df4d4067ba1036ae47d24002728abcf",
      "size": 1712318,
      "url": ")json" CORVEL_DEFAULT_MODELS_BASE
    R"json(/8165f77d28e6cc89d7de9787e06886bb3df4d4067ba1036ae47d24002728abcf/denoise-ffdnet-fp16-512.onnx",
      "scale": 1,
      "license": "MIT",
      "tile": 512
    },
    {
      "id": "deblur",
      "name": "Motion Deblur",
      "features": [
        "image.deblur"
      ],
      "file": "deblur-nafnet-gopro-fp16-512.onnx",
      "sha256": "10123e80b98b425cb4fbd7c89cd2be098f2af2d59a6711f2aa18802a51f0f457",
      "size": 34846428,
      "url": ")json" CORVEL_DEFAULT_MODELS_BASE
    R"json(/10123e80b98b425cb4fbd7c89cd2be098f2af2d59a6711f2aa18802a51f0f457/deblur-nafnet-gopro-fp16-512.onnx",
      "scale": 1,
      "license": "MIT",
      "tile": 512
    },
    {
      "id": "denoise-audio",
      "name": "Denoise (audio)",
      "features": [
        "audio.denoise"
      ],
      "file": "denoise-audio-dfn3.tar",
      "sha256": "dd3c5dce0bf5618b524bcebede29ea081bc3f46f98eadb4a7f7fc4cbe7d39767",
      "size": 8601600,
      "url": ")json" CORVEL_DEFAULT_MODELS_BASE
    R"json(/dd3c5dce0bf5618b524bcebede29ea081bc3f46f98eadb4a7f7fc4cbe7d39767/denoise-audio-dfn3.tar",
      "scale": 1,
      "license": "MIT OR Apache-2.0"
    },
    {
      "id": "dereverb-audio",
      "name": "Echo removal (audio)",
      "features": [
        "audio.dereverb"
      ],
      "file": "dereverb-audio-sidon.tar",
      "sha256": "b2a41000b462d89a65e0c6474c00de37f7838e4be69303f26a342902cda1148f",
      "size": 502958080,
      "url": ")json" CORVEL_DEFAULT_MODELS_BASE
    R"json(/b2a41000b462d89a65e0c6474c00de37f7838e4be69303f26a342902cda1148f/dereverb-audio-sidon.tar",
      "scale": 1,
      "license": "MIT"
    },
    {
      "id": "vocals-audio",
      "name": "Vocal separation (audio)",
      "features": [
        "audio.vocals"
      ],
      "file": "vocals-audio-htdemucs.onnx",
      "sha256": "95e4b3fe8e6d8ec21f4740d6c1175057c296cf7abb1d397917fd56aeeb34e00c",
      "size": 87697884,
      "url": ")json" CORVEL_DEFAULT_MODELS_BASE
    R"json(/95e4b3fe8e6d8ec21f4740d6c1175057c296cf7abb1d397917fd56aeeb34e00c/vocals-audio-htdemucs.onnx",
      "scale": 1,
      "license": "MIT"
    }
  ]
}
)json";

using Json = nlohmann::ordered_json;

// Read<T> holds either a parsed value or the message saying why reading stopped; each reader below
// returns the first failure it meets and reads nothing after it.
template <typename T>
using Read = std::expected<T, std::string>;

// Wraps a message as the error side of any Read, so one call can return from functions whose value
// types differ.
std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// Reads a number meant for a 32-bit field by passing the uint32_t maximum as the upper bound to
// json::as_unsigned; the narrowing cast on the last line relies on that bound.
Read<uint32_t> u32_value(const Json& value, std::string_view key) {
  const auto n = json::as_unsigned(value, key, std::numeric_limits<uint32_t>::max());
  if (!n) return refuse(n.error().message());
  return static_cast<uint32_t>(*n);
}

// Builds one ManifestEntry in a fixed order: id, name, features, file, sha256, size, url, scale,
// license, then the optional tile and dynamic. The first missing or mistyped field ends the read
// with its message, so a fault in a later field is reported only after the earlier ones are
// correct.
Read<ManifestEntry> read_entry(const Json& object) {
  if (!object.is_object()) return refuse("invalid type for a model entry, expected an object");
  // Reads one required string field into the given member and turns a lookup or type failure into
  // a plain message, so both loops below can share it.
  const auto text = [&](std::string_view key, std::string& out) -> Read<void> {
    auto value = json::string_field(object, key);
    if (!value) return refuse(value.error().message());
    out = std::move(*value);
    return {};
  };
  ManifestEntry e;
  // Each key is paired with the member it fills; the order of this list is the order in which
  // faults are reported.
  for (auto [key, out] : {std::pair{"id", &e.id}, {"name", &e.name}}) {
    if (auto r = text(key, *out); !r) return refuse(r.error());
  }
  const auto features = json::required(object, "features");
  if (!features) return refuse(features.error().message());
  if (!(*features)->is_array()) return refuse("invalid type for `features`, expected a list");
  // Every feature must be a string, and one wrong item refuses the whole entry; an empty list is
  // accepted and leaves e.features empty.
  for (const Json& f : **features) {
    if (!f.is_string()) return refuse("invalid type in `features`, expected a string");
    e.features.push_back(f.get<std::string>());
  }
  for (auto [key, out] : {std::pair{"file", &e.file}, {"sha256", &e.sha256}}) {
    if (auto r = text(key, *out); !r) return refuse(r.error());
  }
  // size may use the full uint64_t range, unlike scale and tile, which must fit in 32 bits.
  auto size = json::unsigned_field(object, "size", std::numeric_limits<uint64_t>::max());
  if (!size) return refuse(size.error().message());
  e.size = *size;
  if (auto r = text("url", e.url); !r) return refuse(r.error());
  const auto scale_value = json::required(object, "scale");
  if (!scale_value) return refuse(scale_value.error().message());
  const auto scale = u32_value(**scale_value, "scale");
  if (!scale) return refuse(scale.error());
  e.scale = *scale;
  if (auto r = text("license", e.license); !r) return refuse(r.error());
  // A missing tile and an explicit null both leave e.tile empty, and tile_size then falls back to
  // 512.
  if (const Json* tile = json::find(object, "tile"); tile && !tile->is_null()) {
    auto value = u32_value(*tile, "tile");
    if (!value) return refuse(value.error());
    e.tile = *value;
  }
  // Unlike tile, a null dynamic is not treated as absent; it goes to as_bool like any other value.
  if (const Json* dynamic = json::find(object, "dynamic")) {
    auto value = json::as_bool(*dynamic, "dynamic");
    if (!value) return refuse(value.error().message());
    e.dynamic = *value;
  }
  return e;
}

// Writes the keys in the order read_entry reads them, and since Json is ordered_json, insertion
// order is the output order. tile appears only when set and dynamic only when true, so a dynamic
// of false read from text is left out when written back.
Json entry_json(const ManifestEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["features"] = e.features;
  j["file"] = e.file;
  j["sha256"] = e.sha256;
  j["size"] = e.size;
  j["url"] = e.url;
  j["scale"] = e.scale;
  j["license"] = e.license;
  if (e.tile) j["tile"] = *e.tile;
  if (e.dynamic) j["dynamic"] = true;
  return j;
}

// Works byte by byte; casting to unsigned char keeps bytes above 127 from reaching std::tolower as
// negative values, which the standard does not allow.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A plain case-sensitive substring test; an empty needle is always found, because find then
// returns 0.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view bundled_text() { return kBundledText; }

// The same macro is spliced into every bundled url, so this base and the bundled urls cannot
// disagree.
std::string_view default_models_base() { return CORVEL_DEFAULT_MODELS_BASE; }

// Strict parse, then a root object, then a models list, then read_entry for each item in order;
// the first bad entry refuses the whole manifest and no partial list is returned.
std::expected<Manifest, std::string> Manifest::parse(std::string_view text) {
  // The JSON library keeps the last of two equal keys; a manifest with a repeated key is refused instead.
  const auto root = json::parse_strict(text);
  // The three structural faults get messages of their own; a plain syntax fault (NotJson) falls
  // out of the switch and reports the parser's own detail.
  if (!root) {
    switch (root.error().fault) {
      case json::ReadFault::Duplicate:
        return refuse("duplicate field `" + root.error().key + "`");
      case json::ReadFault::TooDeep:
        return refuse("the manifest is nested too deeply");
      case json::ReadFault::TooLarge:
        return refuse("an object of the manifest has too many fields");
      case json::ReadFault::NotJson:
        break;
    }
    return refuse(root.error().detail);
  }
  // An empty models list is accepted and yields a manifest with no entries.
  if (!root->is_object()) return refuse("invalid type for the manifest, expected an object");
  const auto models = json::required(*root, "models");
  if (!models) return refuse(models.error().message());
  if (!(*models)->is_array()) return refuse("invalid type for `models`, expected a list");
  Manifest manifest;
  for (const Json& item : **models) {
    auto entry = read_entry(item);
    if (!entry) return refuse(entry.error());
    manifest.models.push_back(std::move(*entry));
  }
  return manifest;
}

// Parses the compiled-in text again on every call; nothing is cached between calls.
Manifest Manifest::bundled() {
  auto parsed = parse(kBundledText);
  if (!parsed) {
    // The shipped text always reads; if it ever does not, the program cannot offer any model.
    throw std::logic_error("bundled manifest");
  }
  return std::move(*parsed);
}

std::string Manifest::to_text() const {
  Json root = Json::object();
  root["models"] = Json::array();
  for (const ManifestEntry& e : models) root["models"].push_back(entry_json(e));
  return root.dump(2, ' ', true) + "\n";
}

// Linear search that returns the first match, so with a repeated id the earlier entry hides the
// later one; the pointer points into models.
const ManifestEntry* Manifest::find(std::string_view id) const {
  for (const ManifestEntry& e : models) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

namespace {
// Only the length is compared, not the digest. A missing path or other file_size error sets ec and
// gives false instead of throwing.
bool has_listed_size(const std::filesystem::path& file, uint64_t size) {
  std::error_code ec;
  const uintmax_t length = std::filesystem::file_size(file, ec);
  return !ec && length == size;
}
}  // namespace

// An unknown id reads as not downloaded, the same answer as a missing or wrongly sized file.
bool Manifest::is_downloaded(const std::filesystem::path& model_dir, std::string_view id) const {
  const ManifestEntry* entry = find(id);
  return entry != nullptr && has_listed_size(model_dir / entry->file, entry->size);
}

// An unknown id is an internal error, kept apart from ModelMissing. For deblur, listed at 34846428
// bytes, a short file gives "This feature needs a one-time download (35 MB)."
Result<std::filesystem::path> Manifest::require_downloaded(const std::filesystem::path& model_dir,
                                                           std::string_view id) const {
  const ManifestEntry* entry = find(id);
  if (entry == nullptr) return fail(AppError::internal("unknown model id"));
  std::filesystem::path file = model_dir / entry->file;
  if (has_listed_size(file, entry->size)) return file;
  AppError missing = AppError::make(ErrorCode::ModelMissing);
  missing.message = "This feature needs a one-time download (" + download_size_text(entry->size) + ").";
  return fail(std::move(missing));
}

// Falls back to 512 both for an unknown id and for an entry without a tile, such as upscale-video.
uint32_t Manifest::tile_size(std::string_view id) const {
  const ManifestEntry* entry = find(id);
  return entry != nullptr && entry->tile ? *entry->tile : 512;
}

// Decimal units, with fewer digits as sizes grow: 838263 gives "838 KB", 1712318 gives "1.7 MB"
// (one decimal only between 1 and 10 MB), 502958080 gives "503 MB" and 999 gives "999 B".
std::string download_size_text(uint64_t bytes) {
  // printf rounds the exact binary value to nearest, an exact tie to the even digit.
  const double s = static_cast<double>(bytes);
  // The longest possible output, uint64_t's maximum in GB, is about 14 characters, well inside 64.
  char text[64];
  if (bytes >= 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.0f GB", s / 1e9);
  } else if (bytes >= 10'000'000) {
    std::snprintf(text, sizeof text, "%.0f MB", s / 1e6);
  } else if (bytes >= 1'000'000) {
    std::snprintf(text, sizeof text, "%.1f MB", s / 1e6);
  } else if (bytes >= 1'000) {
    std::snprintf(text, sizeof text, "%.0f KB", s / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return text;
}

// True when any of the three spellings appears anywhere in the text, with case taken as written.
bool reports_out_of_memory(std::string_view runtime_text) {
  // Exact spellings: the runtime writes these, and in lower case "oom" is part of ordinary words.
  return contains(runtime_text, "OUT_OF_MEMORY") || contains(runtime_text, "out of memory") ||
         contains(runtime_text, "OOM");
}

// Out of memory gives GpuMemory; a file that was read but is damaged is deleted and gives
// ModelCorrupt; everything else gives InferenceFailed. Memory is checked first, so a message that
// also looks like damage never deletes the file.
AppError map_load_error(const LoadFailure& failure, const std::filesystem::path& path) {
  // The runtime's message quotes the model path; a folder or file name must not decide the outcome.
  std::string text = failure.text;
  // Every copy of the path is erased; after an erase the search resumes at the same index, because
  // the text after it has moved left. A model under "/m/invalid/x.onnx" would otherwise match
  // "invalid" below.
  const std::string& quoted = path.native();
  if (!quoted.empty()) {
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at))
      text.erase(at, quoted.size());
  }
  const std::string lower = ascii_lower(text);

  // Checks the stripped text in its original case, since the memory spellings are matched exactly.
  if (reports_out_of_memory(text)) return AppError::make(ErrorCode::GpuMemory);
  // An operator this runtime does not have is reported as an invalid graph, but the file is intact.
  const bool lacks_operator =
      contains(lower, "no op registered") || contains(lower, "not a registered function/op");
  // ORT_NO_SUCHFILE is excluded from the text test and is not among the damage codes, so a missing
  // file never takes the delete path.
  const bool damaged_code = failure.code == ORT_INVALID_PROTOBUF || failure.code == ORT_INVALID_GRAPH ||
                            failure.code == ORT_NO_MODEL;
  // Every load from a file begins "Load model from": that prefix says nothing about the file's state.
  // A file that parses but holds no graph (an empty or truncated download) is as damaged as one that
  // does not parse.
  const bool damaged_text =
      failure.code != ORT_NO_SUCHFILE && (contains(lower, "protobuf parsing") || contains(lower, "invalid") ||
                                          contains(lower, "no graph was found"));
  // Deletes only when the runtime read the model, a damage sign is present and no missing operator
  // is reported. Removal errors are ignored, so ModelCorrupt is returned even if the file stays.
  // Once it is gone, is_downloaded returns false and require_downloaded reports ModelMissing
  // again.
  if (failure.model_read && (damaged_code || damaged_text) && !lacks_operator) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return AppError::make(ErrorCode::ModelCorrupt);
  }
  return AppError::make(ErrorCode::InferenceFailed);
}

}  // namespace corvel::models

// The models the program knows: the built-in manifest, its lookups, and how a model that ONNX Runtime
// cannot load is reported to the user.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/errors.h"

namespace corvel::models {

struct ManifestEntry {
  std::string id;                     // "upscale-photo-2x"
  std::string name;                   // display name
  std::vector<std::string> features;  // "image.upscale" ...
  std::string file;                   // file name inside the model folder
  std::string sha256;                 // 64 lower-case hex digits of the published file
  uint64_t size = 0;                  // exact file size in bytes
  std::string url;                    // default download base, "/", sha256, "/", file
  uint32_t scale = 1;                 // output size / input size
  std::string license;                // SPDX expression
  std::optional<uint32_t> tile;       // square tile edge of an image model
  bool dynamic = false;               // takes a whole frame of any size instead of tiles

  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::vector<ManifestEntry> models;  // in the order of the text: the order of the model list

  // Reads a manifest text. Unknown keys are ignored; a missing required key, a value of the wrong type
  // or a key given twice makes the whole text unreadable (the error is the reader's message).
  static std::expected<Manifest, std::string> parse(std::string_view text);
  // The built-in manifest. A built-in text that does not read is a fatal stop ("bundled manifest").
  static Manifest bundled();

  // The pretty JSON form (two-space indentation, keys in field order, non-ASCII escaped, final newline):
  // the form of the built-in text, and what tests write for stand-in manifests.
  std::string to_text() const;

  // First entry whose id equals `id` byte for byte, or null.
  const ManifestEntry* find(std::string_view id) const;
  // The model's file exists (symbolic links followed) with exactly the listed size.
  bool is_downloaded(const std::filesystem::path& model_dir, std::string_view id) const;
  // The model file's path, or E_MODEL_MISSING naming the download size (internal "unknown model id"
  // for an id the manifest does not list).
  Result<std::filesystem::path> require_downloaded(const std::filesystem::path& model_dir,
                                                   std::string_view id) const;
  // The tile edge of an image model; 512 when the entry has none or the id is unknown.
  uint32_t tile_size(std::string_view id) const;

  bool operator==(const Manifest&) const = default;
};

// The built-in manifest text, with every URL under the default models base.
std::string_view bundled_text();
// The default model download server: an https origin fixed when the product is built.
std::string_view default_models_base();

// Download size in decimal units: "838 KB", "1.7 MB", "35 MB", "1 GB".
std::string download_size_text(uint64_t bytes);

// What ONNX Runtime answered when a model did not load (or a session option was refused).
struct LoadFailure {
  OrtErrorCode code = ORT_FAIL;
  std::string text;
  // False when a session option was refused before the model was read: that says nothing about the file.
  bool model_read = true;
};

// Turns a load failure of the model file (or archive) at `path` into the user's error. Only a file the
// runtime found damaged is deleted (E_MODEL_CORRUPT); a lack of memory is E_GPU_MEMORY; anything else
// E_INFERENCE_FAILED. The runtime's text is never shown.
AppError map_load_error(const LoadFailure& failure, const std::filesystem::path& path);

// True when a text of the runtime (a load or a run failure) says it ran out of memory: it holds
// "OUT_OF_MEMORY", "out of memory" or "OOM", exactly so spelt.
bool reports_out_of_memory(std::string_view runtime_text);

}  // namespace corvel::models

// What each studio holds between commands: the open file, its last preview and processed result, an
// earlier export shown beside it, and the chosen feature. The rules that change a workspace are plain
// functions over these records, so they read (and are tested) without a running engine; `AppCore`
// applies them under the workspace's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/audio_workspace.h"
#include "corvel/image.h"
#include "corvel/jobs_records.h"
#include "corvel/models.h"
#include "corvel/settings.h"
#include "corvel/tiling.h"
#include "corvel/types.h"

namespace corvel::workspace {

// A value behind its own lock. `lock()` gives access for as long as the guard lives.
template <typename T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

// An earlier export shown beside the open file, made by a retry from the history.
struct ExportCompare {
  std::filesystem::path export_path;
  std::string export_name;
  std::string created_at;
  std::optional<std::filesystem::path> picture;  // a display copy in the temp folder, owned by the record
  uint32_t width = 0;
  uint32_t height = 0;

  // Two comparisons name the same export when the file and the time of its entry agree.
  bool same_export(const ExportCompare& other) const {
    return export_path == other.export_path && created_at == other.created_at;
  }
};

// An import waiting for the user's answer (the import flow creates, reads and removes them).
struct PendingImport {
  enum class Kind { Discard, Replace };
  std::filesystem::path path;             // empty for a question that only discards the current file
  std::optional<std::string> history_id;  // the entry a confirmed retry applies
  std::optional<OpenAudio> audio;         // a recording imported before the question was asked
  Kind kind = Kind::Replace;
  Module module = Module::Image;
};

// The result of a processing run. Its pixels never change once made, so the workspace, a job's copy
// of the open image and the encoder share them instead of copying.
struct ProcessedImage {
  std::shared_ptr<const tiling::ProcessedImage> pixels;
  uint32_t width = 0;  // the output size
  uint32_t height = 0;
  FeatureOptions options;
};

struct OpenImage {
  std::string id;  // a fresh UUID, given at import
  std::shared_ptr<const image::ImportedFile> source;
  std::filesystem::path display;  // "<id>-source.png" in the temp folder
  std::optional<ProcessedImage> processed;

  const image::DecodedImage& decoded() const { return source->image; }
};

struct ImagePreview {
  std::string id;
  std::filesystem::path enhanced;  // "<image id>-<preview id>-enhanced.png" in the temp folder
  FeatureOptions options;
  bool exported = false;
};

struct ImageWorkspace {
  std::optional<OpenImage> file;
  std::optional<ImagePreview> preview;
  std::optional<ExportCompare> export_compare;
  FeatureOptions options;  // kept when the image is closed
  bool preview_outdated = false;
  bool unsaved_preview = false;
};

// Deletes a display file; a file that is already gone, or cannot be deleted, is left as it is.
void remove_display_file(const std::filesystem::path& path);
// Empties the slot and deletes the comparison's picture.
void clear_export_compare(std::optional<ExportCompare>& slot);

// ---- Image features ---------------------------------------------------------------------------------

// The model each option set runs, and the feature its jobs report.
struct ModelChoice {
  std::string_view model_id;
  Feature feature;
};
ModelChoice model_for(const FeatureOptions& options);

// An upscale of a width x height image by `scale` stays within 16384 px per side and 200 MP.
bool upscale_fits(Scale scale, uint32_t width, uint32_t height);
// The options as an image of this size can take them: an upscale factor that does not fit falls back
// to 2 when 2 fits; everything else is kept.
FeatureOptions fit_options(const FeatureOptions& options, uint32_t width, uint32_t height);
// The result size: the input times the factor for an upscale, else the input size.
std::pair<uint32_t, uint32_t> output_size(const FeatureOptions& options, uint32_t width, uint32_t height);

struct FeatureRow {
  FeatureOptions options;
  bool enabled = true;
  std::optional<std::string> reason;  // why a disabled row is disabled
  std::string model_id;
  bool downloaded = false;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
};
// The image studio's five feature rows for an image of this size.
std::vector<FeatureRow> image_features(uint32_t width, uint32_t height, const models::Manifest& manifest,
                                       const std::filesystem::path& models_dir);

// ---- Image workspace rules ----------------------------------------------------------------------------

// Makes the image the open file; the options are fitted to it.
void replace_file(ImageWorkspace& ws, OpenImage image, const FeatureOptions& options);
void clear_file(ImageWorkspace& ws);
void set_feature(ImageWorkspace& ws, const FeatureOptions& options);
void mark_exported(ImageWorkspace& ws);
// Whether an export with these options can encode the fresh preview's result instead of running the
// model again: no comparison shown, the preview current and made with these options, and the open
// image carrying that result.
bool can_reuse_export(const ImageWorkspace& ws, const FeatureOptions& options);

// What the export dialog offers for the open image.
struct ExportDefaults {
  std::string name;  // without extension
  ResolvedFolder folder;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  bool white_background = false;
  image::ImageFileFormat format = image::ImageFileFormat::Png;
};
// The source's file name without its last extension; "export" when there is none or it is not UTF-8.
std::string export_stem(const std::filesystem::path& source);
// The white-background default: on whenever the image has an alpha plane, so a transparent picture
// exported as JPEG (which flattens) gets white where it was transparent, as the dialog says.
bool white_background_default(const image::DecodedImage& image);

// The format name an image export is recorded with: "jpeg", "png", "webp".
std::string_view format_name(image::ImageFileFormat format);

}  // namespace corvel::workspace

/*
 * Manages the image workspace and helpers shared with the other studios: which model serves each
 * feature, whether an upscale result fits the output limit, the rows of the feature picker, and
 * export names. When a file is opened, its options are fitted to the picture's size. After that,
 * the flags preview_outdated and unsaved_preview follow how the stored preview relates to the
 * chosen options and to exports. Display files are deleted with unlink, and its result is ignored,
 * so a file that is already gone is not an error.
 */
#include "corvel/workspace.h"

#include <unistd.h>

#include <algorithm>

#include "corvel/text.h"

namespace corvel::workspace {

void remove_display_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

void clear_export_compare(std::optional<ExportCompare>& slot) {
  // The slot is emptied before the file is deleted, so it never names a removed picture; an empty
  // slot deletes nothing.
  std::optional<ExportCompare> taken = std::exchange(slot, std::nullopt);
  if (taken && taken->picture) remove_display_file(*taken->picture);
}

ModelChoice model_for(const FeatureOptions& options) {
  switch (options.feature()) {
    case Feature::Upscale:
      // Any scale other than Four selects the 2x model.
      return {options.get<options::Upscale>()->scale == Scale::Four ? "upscale-photo-4x" : "upscale-photo-2x",
              Feature::Upscale};
    case Feature::Denoise:
      return {"denoise", Feature::Denoise};
    case Feature::Sharpen:
      // Sharpening is the denoise model followed by its own sharpening pass.
      return {"denoise", Feature::Sharpen};
    case Feature::Deblur:
      return {"deblur", Feature::Deblur};
    case Feature::Trim:
      return {"denoise-audio", Feature::Trim};
    case Feature::Dereverb:
      return {"dereverb-audio", Feature::Dereverb};
    case Feature::Vocals:
      return {"vocals-audio", Feature::Vocals};
  }
  // Every listed feature returns inside the switch; this return is reached only by a value outside
  // the enumeration.
  return {"upscale-photo-2x", Feature::Upscale};
}

bool upscale_fits(Scale scale, uint32_t width, uint32_t height) {
  // True when validate_output of the Image module accepts the scaled size.
  return FeatureOptions::validate_output(options::Upscale{scale}, Module::Image, width, height).has_value();
}

FeatureOptions fit_options(const FeatureOptions& options, uint32_t width, uint32_t height) {
  const auto* up = options.get<options::Upscale>();
  // Only an Upscale that does not fit falls back, and only when 2x fits; otherwise the options
  // come back unchanged, even if they are still too large.
  if (up && !upscale_fits(up->scale, width, height) && upscale_fits(Scale::Two, width, height)) {
    return options::Upscale{Scale::Two};
  }
  return options;
}

std::pair<uint32_t, uint32_t> output_size(const FeatureOptions& options, uint32_t width, uint32_t height) {
  const uint32_t k = options.upscale_factor();
  return {width * k, height * k};
}

std::vector<FeatureRow> image_features(uint32_t width, uint32_t height, const models::Manifest& manifest,
                                       const std::filesystem::path& models_dir) {
  // Five rows are offered, in this order; each row takes its model id from model_for, so Sharpen
  // names the denoise model.
  const std::vector<FeatureOptions> offered = {
      options::Upscale{Scale::Two}, options::Upscale{Scale::Four}, options::Denoise{Strength::Full},
      options::Sharpen{Strength::Full}, options::Deblur{Strength::Full}};
  std::vector<FeatureRow> rows;
  for (const auto& options : offered) {
    FeatureRow row;
    row.options = options;
    row.model_id = std::string(model_for(options).model_id);
    row.downloaded = manifest.is_downloaded(models_dir, row.model_id);
    // Only Upscale rows can be disabled, and the reason names the factor that failed.
    if (const auto* up = options.get<options::Upscale>(); up && !upscale_fits(up->scale, width, height)) {
      row.enabled = false;
      row.reason =
          "Too large for " + std::to_string(factor(up->scale)) + "× — " + std::string(kUpscaleLimitText);
    }
    // k is 64-bit, so width * k is computed without wrapping before the clamp; for example, a
    // width of 2^31 at 4× clamps to UINT32_MAX.
    const uint64_t k = options.upscale_factor();
    // A disabled row still names the size it would have had (it may not fit in 32 bits).
    row.output_width = static_cast<uint32_t>(std::min<uint64_t>(width * k, UINT32_MAX));
    row.output_height = static_cast<uint32_t>(std::min<uint64_t>(height * k, UINT32_MAX));
    rows.push_back(std::move(row));
  }
  return rows;
}

void replace_file(ImageWorkspace& ws, OpenImage image, const FeatureOptions& options) {
  clear_export_compare(ws.export_compare);
  // The size is read before `image` is moved into ws.file.
  ws.options = fit_options(options, image.decoded().width, image.decoded().height);
  // The previous image and preview go without deleting their files: the temp folder is emptied at
  // start-up and at quit, and a display copy may still be shown while the interface catches up.
  ws.file = std::move(image);
  ws.preview.reset();
  ws.preview_outdated = false;
  ws.unsaved_preview = false;
}

void clear_file(ImageWorkspace& ws) {
  clear_export_compare(ws.export_compare);
  ws.file.reset();
  ws.preview.reset();
  ws.preview_outdated = false;
  ws.unsaved_preview = false;
}

void set_feature(ImageWorkspace& ws, const FeatureOptions& options) {
  // The preview is outdated exactly while it shows other options than the chosen ones: choosing its
  // own options again makes it current, and an export can reuse it.
  if (ws.file) ws.preview_outdated = ws.preview && ws.preview->options != options;
  ws.options = options;
}

void mark_exported(ImageWorkspace& ws) {
  ws.unsaved_preview = false;
  if (ws.preview) ws.preview->exported = true;
}

bool can_reuse_export(const ImageWorkspace& ws, const FeatureOptions& options) {
  // Reuse needs no pending comparison, a current preview made with these options, and a processed
  // result of the file made with the same options.
  return !ws.export_compare && !ws.preview_outdated && ws.preview && ws.preview->options == options &&
         ws.file && ws.file->processed && ws.file->processed->options == options;
}

std::string export_stem(const std::filesystem::path& source) {
  const std::string stem = source.filename().stem().native();
  // A name such as "/photos/.." has the stem "..", and a non-UTF-8 stem cannot be shown; both fall
  // back to "export".
  if (stem.empty() || stem == "." || stem == ".." || !text::is_utf8(stem)) return "export";
  return stem;
}

// Pictures with an alpha plane start with the white background switched on.
bool white_background_default(const image::DecodedImage& image) { return image.alpha.has_value(); }

std::string_view format_name(image::ImageFileFormat format) {
  switch (format) {
    case image::ImageFileFormat::Jpeg:
      return "jpeg";
    case image::ImageFileFormat::Png:
      return "png";
    case image::ImageFileFormat::Webp:
      return "webp";
  }
  // Reached only for a value outside the enumeration, which is named as png.
  return "png";
}

}  // namespace corvel::workspace

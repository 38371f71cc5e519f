/*
 * Unit tests for the image workspace: the feature rows offered for an image size and why a row is
 * disabled, the model and job feature behind each option, how opening a file fits the upscale
 * factor, how feature changes set preview_outdated, when an existing result may be reused for
 * export, and the naming, background and size helpers used by export. The open_image and
 * processed_with fixtures build the least state these rules read, and tests then set
 * ImageWorkspace fields directly. Files in a TempDir show when the comparison picture is deleted.
 */
#include "corvel/workspace.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvel::workspace {
namespace {

namespace fs = std::filesystem;
using namespace options;

// The alpha flag only makes the alpha plane present; it stays empty.
OpenImage open_image(uint32_t width, uint32_t height, bool alpha = false, std::string id = "image-1") {
  auto file = std::make_shared<image::ImportedFile>();
  file->path = "/photos/photo.jpg";
  file->image.width = width;
  file->image.height = height;
  if (alpha) file->image.alpha = std::vector<uint8_t>{};
  OpenImage open;
  open.id = std::move(id);
  open.source = std::move(file);
  return open;
}

// A 2x2 processed result tagged with the options it was made with, which can_reuse_export compares
// against the requested options.
ProcessedImage processed_with(FeatureOptions options) {
  return ProcessedImage{std::make_shared<const tiling::ProcessedImage>(), 2, 2, std::move(options)};
}

TEST(ImageFeatures, RowsAndTheirSizeLimits) {
  struct Case {
    uint32_t w, h;
    bool two, four;
  };
  // Four (sixteen) times the pixel count must stay within 200 MP, and each side within 16384 px.
  for (const auto& c : std::vector<Case>{{8192, 6103, true, false},
                                         {8192, 6104, false, false},
                                         {4096, 3051, true, true},
                                         {4096, 3052, true, false},
                                         {8193, 10, false, false},
                                         {4097, 1, true, false},
                                         {1, 1, true, true}}) {
    // For 2×, 8192x6103 gives 16384x12206 = 199,983,104 px, within 200 MP, while 6104 rows give
    // 16384x12208 = 200,015,872 px; for 4×, 4096x3051 gives 16384x12204, and 4097x1 fails on the
    // 16388 px width alone.
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto rows = image_features(c.w, c.h, models::Manifest::bundled(), "/nowhere");
    // The rows are 2×, 4×, denoise, sharpen and deblur, and only the two upscale rows depend on
    // the size.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].enabled, c.two);
    EXPECT_EQ(rows[1].enabled, c.four);
    EXPECT_EQ(rows[0].reason.value_or(""),
              c.two ? "" : "Too large for 2× — the result would exceed 16384 px or 200 MP.");
    EXPECT_EQ(rows[1].reason.value_or(""),
              c.four ? "" : "Too large for 4× — the result would exceed 16384 px or 200 MP.");
    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(rows[i].enabled);
  }
  const auto rows = image_features(100, 50, models::Manifest::bundled(), "/nowhere");
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.model_id);
  // The sharpen row uses the denoise model.
  EXPECT_EQ(ids, (std::vector<std::string>{"upscale-photo-2x", "upscale-photo-4x", "denoise", "denoise",
                                           "deblur"}));
  EXPECT_EQ(rows[1].options, FeatureOptions(Upscale{Scale::Four}));
  EXPECT_EQ(rows[3].options, FeatureOptions(Sharpen{Strength::Full}));
  // 100x50 at 4× gives 400x200, while deblur keeps the input size.
  EXPECT_EQ(std::pair(rows[1].output_width, rows[1].output_height), std::pair(400u, 200u));
  EXPECT_EQ(std::pair(rows[4].output_width, rows[4].output_height), std::pair(100u, 50u));
  // With "/nowhere" as the last argument, the row reports its model as not downloaded.
  EXPECT_FALSE(rows[0].downloaded);
}

// Sharpen shares the denoise model but keeps its own job feature, and Trim runs on the
// denoise-audio model.
TEST(ImageFeatures, ModelAndJobFeatureOfEachOption) {
  const std::vector<std::tuple<FeatureOptions, std::string_view, Feature>> table = {
      {Upscale{Scale::Two}, "upscale-photo-2x", Feature::Upscale},
      {Upscale{Scale::Four}, "upscale-photo-4x", Feature::Upscale},
      {Denoise{Strength::Light}, "denoise", Feature::Denoise},
      {Sharpen{Strength::Medium}, "denoise", Feature::Sharpen},
      {Deblur{Strength::Full}, "deblur", Feature::Deblur},
      {Trim{}, "denoise-audio", Feature::Trim},
      {Dereverb{}, "dereverb-audio", Feature::Dereverb},
      {Vocals{}, "vocals-audio", Feature::Vocals},
  };
  for (const auto& [options, model, feature] : table) {
    EXPECT_EQ(model_for(options).model_id, model) << options.debug();
    EXPECT_EQ(model_for(options).feature, feature) << options.debug();
  }
}

// Opening drops the preview and both flags; 5000x3000 at 4× would be 20000 px wide, so 2×
// (10000x6000) is chosen, while at 9000x3000 even 2× gives 18000 px, so the requested 4× is kept.
TEST(ImageWorkspaceRules, OpeningFitsTheUpscaleFactorToTheImage) {
  ImageWorkspace ws;
  ws.preview = ImagePreview{"p", "/tmp/p.png", Upscale{}, false};
  ws.preview_outdated = ws.unsaved_preview = true;
  replace_file(ws, open_image(5000, 3000), Upscale{Scale::Four});
  EXPECT_EQ(ws.options, FeatureOptions(Upscale{Scale::Two}));  // 20000 px would not fit; 10000 does
  EXPECT_FALSE(ws.preview);
  EXPECT_FALSE(ws.preview_outdated);
  EXPECT_FALSE(ws.unsaved_preview);
  replace_file(ws, open_image(9000, 3000), Upscale{Scale::Four});
  EXPECT_EQ(ws.options, FeatureOptions(Upscale{Scale::Four}));  // 2x does not fit either
  replace_file(ws, open_image(9000, 3000), Deblur{Strength::Light});
  EXPECT_EQ(ws.options, FeatureOptions(Deblur{Strength::Light}));
}

// Without a file, set_feature only stores the options; with a preview, each call sets
// preview_outdated to whether the new options differ from the preview's.
TEST(ImageWorkspaceRules, FeatureChangesAndThePreviewFlags) {
  ImageWorkspace ws;
  set_feature(ws, Denoise{Strength::Light});  // no image: stored, flags unchanged
  EXPECT_EQ(ws.options, FeatureOptions(Denoise{Strength::Light}));
  EXPECT_FALSE(ws.preview_outdated);

  replace_file(ws, open_image(100, 100), Denoise{Strength::Light});
  ws.preview = ImagePreview{"p", "/tmp/p.png", Denoise{Strength::Light}, false};
  set_feature(ws, Denoise{Strength::Light});
  EXPECT_FALSE(ws.preview_outdated);  // same options
  set_feature(ws, Denoise{Strength::Full});
  EXPECT_TRUE(ws.preview_outdated);
  set_feature(ws, Denoise{Strength::Full});
  EXPECT_TRUE(ws.preview_outdated);  // the same options again leave the flag
  set_feature(ws, Upscale{Scale::Two});
  set_feature(ws, Denoise{Strength::Light});
  EXPECT_FALSE(ws.preview_outdated);  // back to the preview's own options: current again
  ws.preview.reset();
  set_feature(ws, Sharpen{Strength::Full});
  EXPECT_FALSE(ws.preview_outdated);  // no preview to be outdated

  ws.preview = ImagePreview{"p", "/tmp/p.png", Sharpen{Strength::Full}, false};
  ws.unsaved_preview = true;
  // Marking the export clears the unsaved flag and flags the preview as exported.
  mark_exported(ws);
  EXPECT_FALSE(ws.unsaved_preview);
  EXPECT_TRUE(ws.preview->exported);
}

// Reuse needs a preview that is not outdated, a processed result made with the requested options
// and no comparison pending.
TEST(ImageWorkspaceRules, ReuseNeedsACurrentMatchingPreviewAndResultAndNoComparison) {
  const FeatureOptions up = Upscale{Scale::Two};
  // Builds a state where every condition holds, and each block below breaks exactly one.
  const auto fresh = [&] {
    ImageWorkspace ws;
    replace_file(ws, open_image(100, 100), up);
    ws.file->processed = processed_with(up);
    ws.preview = ImagePreview{"p", "/tmp/p.png", up, false};
    return ws;
  };
  EXPECT_TRUE(can_reuse_export(fresh(), up));
  EXPECT_FALSE(can_reuse_export(fresh(), Upscale{Scale::Four}));
  {
    auto ws = fresh();
    // Even an empty ExportCompare blocks reuse, since only its presence is checked.
    ws.export_compare = ExportCompare{};
    EXPECT_FALSE(can_reuse_export(ws, up));
  }
  {
    auto ws = fresh();
    ws.preview_outdated = true;
    EXPECT_FALSE(can_reuse_export(ws, up));
  }
  {
    auto ws = fresh();
    ws.file->processed = processed_with(Denoise{});
    EXPECT_FALSE(can_reuse_export(ws, up));
  }
  {
    auto ws = fresh();
    ws.preview.reset();
    EXPECT_FALSE(can_reuse_export(ws, up));
  }
}

// clear_file empties the file and the comparison slot and deletes the picture, but keeps the
// options, unlike clear_video.
TEST(ImageWorkspaceRules, ClosingKeepsTheOptionsAndDeletesTheComparisonPicture) {
  test::TempDir dir;
  test::write_file(dir / "compare.png", "x");
  ImageWorkspace ws;
  replace_file(ws, open_image(100, 100), Deblur{});
  ws.export_compare = ExportCompare{"/e.png", "e.png", "t", dir / "compare.png", 1, 1};
  clear_file(ws);
  EXPECT_FALSE(ws.file);
  EXPECT_FALSE(ws.export_compare);
  EXPECT_FALSE(fs::exists(dir / "compare.png"));
  EXPECT_EQ(ws.options, FeatureOptions(Deblur{}));

  // An empty slot, and a picture that is already gone.
  std::optional<ExportCompare> slot;
  // Clearing an empty slot, or one whose picture no longer exists, raises no error and leaves the
  // slot empty.
  clear_export_compare(slot);
  slot = ExportCompare{"/e.png", "e.png", "t", dir / "gone.png", 1, 1};
  clear_export_compare(slot);
  EXPECT_FALSE(slot);
}

// export_stem drops only the last extension, keeps a leading-dot name whole, and falls back to
// "export" for the root path and for the raw-byte name.
TEST(ImageExportDefaults, StemWhiteBackgroundAndFormatNames) {
  EXPECT_EQ(export_stem("/photos/photo.jpg"), "photo");
  EXPECT_EQ(export_stem("/photos/archive.tar.png"), "archive.tar");
  EXPECT_EQ(export_stem("/photos/.hidden"), ".hidden");
  EXPECT_EQ(export_stem("/photos/noext"), "noext");
  EXPECT_EQ(export_stem("/"), "export");
  EXPECT_EQ(export_stem("/photos/\xff\xfe.png"), "export");

  // Every image with an alpha plane defaults to a white background, whatever its source format, so a
  // transparent PNG exported as JPEG is flattened onto white.
  image::DecodedImage png;
  // Only the presence of an alpha plane decides; a PNG without one keeps the default off.
  png.format = image::ImageFileFormat::Png;
  EXPECT_FALSE(white_background_default(png));
  png.alpha = std::vector<uint8_t>(4, 0);
  EXPECT_TRUE(white_background_default(png));

  EXPECT_EQ(format_name(image::ImageFileFormat::Jpeg), "jpeg");
  EXPECT_EQ(format_name(image::ImageFileFormat::Png), "png");
  EXPECT_EQ(format_name(image::ImageFileFormat::Webp), "webp");
  // Only upscale options multiply the size: 10x20 at 4× gives 40x80.
  EXPECT_EQ(output_size(Upscale{Scale::Four}, 10, 20), std::pair(40u, 80u));
  EXPECT_EQ(output_size(Deblur{}, 10, 20), std::pair(10u, 20u));
}

}  // namespace
}  // namespace corvel::workspace

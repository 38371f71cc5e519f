// The bytes of every whole-image pass and of the files an export writes, pinned by hashes taken before
// the passes were spread over threads: speed work must never change a single output byte. Sizes are
// odd, tiny (1x1) or tall enough that a pass is split into several bands of rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvel/history.h"
#include "corvel/image.h"
#include "corvel/resample.h"
#include "corvel/tiling.h"
#include "support/colour_profiles.h"
#include "support/image_files.h"
#include "support/pixels.h"
#include "support/temp_dir.h"

namespace corvel {
namespace {

using test::noise_bytes;

// FNV-1a, 64 bits.
uint64_t hash_bytes(std::span<const uint8_t> bytes) {
  // Starts from the FNV offset basis and XORs each byte in before multiplying by the FNV prime,
  // which is the 1a order; swapping the two steps would change every pinned hash in this file.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Opens in binary mode, so no newline translation alters a byte. A missing or empty file gives an
// empty vector that is flagged here but still returned, so the hash comparison after it fails too
// instead of the test stopping.
std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep the line a variable definition rather
  // than a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << path;
  return bytes;
}

// The hash of an empty or unreadable file is just the offset basis, which matches none of the
// pinned values.
uint64_t hash_file(const std::filesystem::path& path) { return hash_bytes(read_bytes(path)); }

// A smooth picture with some noise: resampling and sharpening have real edges and flat areas to work on.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
  // The pinned hashes only hold if noise_bytes gives the same bytes for the same length and seed,
  // because every case derives its input from this function.
  std::vector<uint8_t> out = noise_bytes(size_t{w} * h * channels, seed);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        uint8_t& v = out[(size_t{y} * w + x) * channels + c];
        // A diagonal ramp: each step in x adds 7/5, each step in y adds 3/5, and each channel is
        // offset by 10, all wrapping at 256. For example, x=5, y=0, c=1 gives (35+50)/5 = 17.
        const uint32_t base = ((x * 7 + y * 3 + c * 50) / 5) % 256;
        // Blends ramp and noise 3:1 in 32-bit arithmetic, so even 255 and 255 give (765+255)/4 =
        // 255 and the result always fits a byte. For example, base 17 with noise 200 gives
        // (51+200)/4 = 62.
        v = static_cast<uint8_t>((base * 3 + v) / 4);
      }
    }
  }
  return out;
}

// One resize: source size and channel count, target size, and the FNV hash its output must have.
struct ResampleCase {
  uint32_t w, h, channels, new_w, new_h;
  uint64_t hash;
};

// The cases cover 1x1 sources, one-row and one-column strips, enlargements, reductions and tall
// sources that span several row bands.
TEST(ImageBytes, ResamplerOutputNeverChanges) {
  const ResampleCase cases[] = {
      {1, 1, 4, 3, 3, 0xd9fc60872af1b463},           {1, 1, 3, 1, 1, 0x3d4a7c1813aad100},
      {7, 5, 1, 13, 3, 0x317e771d2255085d},          {7, 5, 2, 13, 3, 0xbac0bcbaae6e6e60},
      {5, 9, 3, 2, 17, 0x6203ef6d7f53426a},          {7, 5, 4, 13, 3, 0xf98f6b16131c52f3},
      {33, 1, 3, 5, 1, 0x6918e8f3e898cd89},          {1, 40, 1, 1, 7, 0x8b6d6604acb55a9d},
      {301, 203, 3, 97, 150, 0xbcbcc0329427811a},    {64, 48, 2, 150, 111, 0xf103daba2bf3efb8},
      {1003, 2001, 3, 331, 777, 0x4997a8755f010571}, {257, 901, 4, 511, 1799, 0xc1c9b51f64891f9f},
      {300, 1201, 1, 300, 400, 0x2b1f8b943aa213d4},  {999, 13, 3, 401, 13, 0xf46818d8d32c7898},
  };
  for (const ResampleCase& c : cases) {
    // The seed depends on the size (7x5 gives 222), so each shape gets its own noise, while cases
    // that differ only in channels share a seed.
    const auto src = picture(c.w, c.h, c.channels, c.w * 31 + c.h);
    auto out = resample::lanczos3(src, c.w, c.h, c.channels, c.new_w, c.new_h);
    // Stops the whole test on the first resize that fails, since there is no output to hash.
    ASSERT_TRUE(out.has_value()) << out.error();
    // On a mismatch the message gives the shape and the hash actually obtained, in hex.
    EXPECT_EQ(hash_bytes(*out), c.hash) << c.w << "x" << c.h << "x" << c.channels << " -> " << c.new_w << "x"
                                        << c.new_h << ": 0x" << std::hex << hash_bytes(*out);
  }
}

// One encoded file case. Quality and white only reach write_export; the display-copy test leaves
// them at 0 and false and never passes the format on.
struct FileCase {
  const char* name;
  uint32_t w, h;
  bool alpha;
  image::ImageFileFormat format;
  uint8_t quality;
  bool white;
  uint64_t hash;
};

TEST(ImageBytes, ExportFilesNeverChange) {
  using enum image::ImageFileFormat;
  const FileCase cases[] = {
      {"png-alpha", 37, 23, true, Png, 90, false, 0x13c7914cf944497e},
      {"png-1x1-alpha", 1, 1, true, Png, 90, false, 0xafe23abc8b9504bb},
      {"png-opaque", 41, 29, false, Png, 90, false, 0x792f99efc6501fb0},
      {"jpeg-420", 41, 29, false, Jpeg, 85, false, 0x59a491216b94d056},
      {"jpeg-444", 41, 29, false, Jpeg, 95, false, 0xcfd179d22962b20c},
      {"jpeg-white", 37, 23, true, Jpeg, 92, true, 0xde152708f2eae46},
      {"jpeg-white-tall", 53, 1201, true, Jpeg, 80, true, 0x97b76078d7d2d9c0},
      {"jpeg-1x1-white", 1, 1, true, Jpeg, 92, true, 0x2d1cd1ea954defde},
      {"webp-alpha", 37, 23, true, Webp, 90, false, 0x91a6c6634467b754},
      {"webp-opaque", 41, 29, false, Webp, 75, false, 0x218fe55a8b8ee8b1},
  };
  // One temporary folder serves every case; the names differ, so no file overwrites another.
  test::TempDir dir;
  for (const FileCase& c : cases) {
    // The colour and alpha planes use different seeds (w+h and w*h), so the transparency does not
    // follow the colour ramp.
    const auto rgb = picture(c.w, c.h, 3, c.w + c.h);
    const auto alpha = picture(c.w, c.h, 1, c.w * c.h);
    std::filesystem::path final_path =
        dir / (std::string(c.name) + "." + std::string(image::extension(c.format)));
    // The export is given both the final path and its partial path, and only the final path is
    // hashed, so the bytes must end up under the final name.
    auto written =
        image::write_export(final_path, image::export_partial_path(final_path), c.format, c.quality, rgb,
                            c.alpha ? image::AlphaView(alpha) : std::nullopt, c.w, c.h, c.white);
    ASSERT_TRUE(written.has_value()) << c.name;
    const uint64_t h = hash_file(final_path);
    EXPECT_EQ(h, c.hash) << c.name << ": 0x" << std::hex << h;
  }
}

// Display copies get only pixels, alpha and size: no format, quality or background choice reaches
// write_display_png.
TEST(ImageBytes, DisplayCopiesNeverChange) {
  const FileCase cases[] = {
      {"wide-alpha", 4103, 61, true, image::ImageFileFormat::Png, 0, false, 0x44c0e71ac678c3ad},
      {"wide-opaque", 4101, 33, false, image::ImageFileFormat::Png, 0, false, 0x59dc18047ba78b2c},
      {"tall-alpha", 37, 4099, true, image::ImageFileFormat::Png, 0, false, 0xebdcf675fd56fed9},
      {"small", 3, 2, true, image::ImageFileFormat::Png, 0, false, 0xe859abb80ff09e30},
      // More rows than the display copy resizes at a time.
      {"large-alpha", 4099, 700, true, image::ImageFileFormat::Png, 0, false, 0xc2e4a69397795ef2},
  };
  test::TempDir dir;
  for (const FileCase& c : cases) {
    const auto rgb = picture(c.w, c.h, 3, c.w + c.h);
    // The alpha seed here is w*3+h, not w*h as in the export test, so the two tests do not share
    // alpha planes.
    const auto alpha = picture(c.w, c.h, 1, c.w * 3 + c.h);
    const auto path = dir / (std::string(c.name) + ".png");
    ASSERT_TRUE(
        image::write_display_png(path, rgb, c.alpha ? image::AlphaView(alpha) : std::nullopt, c.w, c.h))
        << c.name;
    const uint64_t h = hash_file(path);
    EXPECT_EQ(h, c.hash) << c.name << ": 0x" << std::hex << h;
  }
}

// The sizes include 1x1, a tall 97x1501 and a 4001x9 strip that is much wider than it is tall.
TEST(ImageBytes, UnsharpMaskNeverChanges) {
  struct Case {
    uint32_t w, h;
    Strength strength;
    uint64_t hash;
  };
  const Case cases[] = {
      {1, 1, Strength::Full, 0xcc867f17d3c04d63},     {7, 3, Strength::Light, 0xa8fb0073eb2d604b},
      {301, 211, Strength::Full, 0x1d5e704130637012}, {97, 1501, Strength::Medium, 0xcbb838877b98ba35},
      {4001, 9, Strength::Full, 0x59c9f3872c8810f7},
  };
  for (const Case& c : cases) {
    // The seed is w XOR h, so the 1x1 case gets seed 0. The buffer is sharpened in place and
    // hashed afterwards.
    auto rgb = picture(c.w, c.h, 3, c.w ^ c.h);
    // Each Strength is turned into an amount by unsharp_amount, so the hashes also pin that
    // mapping.
    tiling::unsharp_mask(rgb, c.w, c.h, tiling::unsharp_amount(c.strength));
    EXPECT_EQ(hash_bytes(rgb), c.hash) << c.w << "x" << c.h << ": 0x" << std::hex << hash_bytes(rgb);
  }
}

TEST(ImageBytes, HistoryThumbnailsNeverChange) {
  struct Case {
    uint32_t w, h;
    uint64_t hash;
  };
  const Case cases[] = {{1, 1, 0x538ea9e205f46e61},
                        {50, 20, 0x9265dbcd05471e45},
                        {1001, 703, 0x66fe10c9850d3121},
                        {257, 2049, 0x60db51c1ea62d9b7}};
  test::TempDir dir;
  for (const Case& c : cases) {
    // Only the colour plane, width and height are filled. Alpha keeps its default, so every
    // thumbnail here is made from opaque pixels.
    image::DecodedImage decoded;
    decoded.rgb = picture(c.w, c.h, 3, c.w + 7 * c.h);
    decoded.width = c.w;
    decoded.height = c.h;
    const auto path = dir / (std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg");
    // The decoded image is moved into save_thumbnail and is not used after this call.
    ASSERT_TRUE(history::save_thumbnail(std::move(decoded), path).has_value());
    const uint64_t h = hash_file(path);
    EXPECT_EQ(h, c.hash) << c.w << "x" << c.h << ": 0x" << std::hex << h;
  }
}

// The thumbnail of an image export as it was made before exports were read row by row: the whole
// file opened, transparency over white, the whole picture reduced.
std::vector<uint8_t> whole_decode_thumbnail(const std::filesystem::path& file,
                                            const std::filesystem::path& thumb) {
  // The reference path opens the whole file at once, unlike image_thumbnail, which the caller
  // compares against it.
  auto imported = image::import_from_path(file);
  EXPECT_TRUE(imported) << file << ": " << imported.error();
  // On a failed import it returns an empty vector, so the byte comparison in the caller fails
  // instead of dereferencing an error.
  if (!imported) return {};
  // Transparency is blended over white in place before reduction, so the reference sees the same
  // composited colours a streamed thumbnail must produce.
  if (imported->image.alpha) history::over_white(imported->image.rgb, *imported->image.alpha);
  EXPECT_TRUE(history::save_thumbnail(std::move(imported->image), thumb));
  return read_bytes(thumb);
}

TEST(ImageBytes, StreamedThumbnailsAreTheWholeDecodeThumbnails) {
  using test::JpegOptions;
  using test::PngOptions;
  // Each PNG is a seeded picture whose channel count must match the colour type chosen in its
  // options: 1 for grey, 2 for grey with alpha, 6 bytes per pixel for 16-bit RGB.
  const auto png = [](uint32_t w, uint32_t h, uint32_t channels, PngOptions o = {}) {
    return test::png_bytes(picture(w, h, channels, w + h), w, h, o);
  };
  std::vector<uint8_t> holes = picture(401, 333, 4, 1);
  // In a 401-wide image, i % 401 is the column. Columns 0–99 are fully transparent, 100–199 get
  // alpha i % 256, and the rest are opaque. For example, pixel 150 gets alpha 150.
  for (size_t i = 0; i < size_t{401} * 333; ++i)
    holes[i * 4 + 3] = i % 401 < 100 ? 0 : i % 401 < 200 ? i % 256 : 255;
  std::vector<uint8_t> indices = noise_bytes(size_t{451} * 329, 2);
  // Reducing each byte mod 3 makes every index name one of the three palette colours given below.
  for (uint8_t& v : indices) v %= 3;
  // Turning full chroma off produces the subsampled JPEG case named 420; the 444 case keeps the
  // default options.
  JpegOptions half_chroma;
  half_chroma.full_chroma = false;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"rgb.png", png(641, 427, 3)},
      {"rgba.png", test::png_bytes(holes, 401, 333, PngOptions().with_type(PNG_COLOR_TYPE_RGBA))},
      {"grey.png", png(357, 521, 1, PngOptions().with_type(PNG_COLOR_TYPE_GRAY))},
      {"grey-alpha.png", png(333, 401, 2, PngOptions().with_type(PNG_COLOR_TYPE_GRAY_ALPHA))},
      {"palette.png", test::png_bytes(indices, 451, 329,
                                      PngOptions()
                                          .with_type(PNG_COLOR_TYPE_PALETTE)
                                          .with_palette({{250, 10, 10}, {0, 120, 0}, {3, 3, 200}}, {100}))},
      {"rgb16.png", png(329, 451, 6, PngOptions().with_type(PNG_COLOR_TYPE_RGB, 16))},
      {"profile.png",
       test::png_insert_after_ihdr(png(641, 427, 3), test::iccp_chunk(test::linear_profile()))},
      {"interlaced.png", png(401, 333, 3, PngOptions().with_interlace())},
      {"thin.png", png(1001, 3, 3)},
      {"same-size.png", png(320, 200, 3)},
      {"enlarged.png", png(100, 51, 3)},
      {"420.jpg", test::jpeg_bytes(picture(641, 427, 3, 4), 641, 427, half_chroma)},
      {"444.jpg", test::jpeg_bytes(picture(353, 641, 3, 5), 353, 641)},
      {"grey.jpg",
       test::jpeg_bytes(picture(645, 323, 1, 6), 645, 323, JpegOptions().with_color_space(JCS_GRAYSCALE))},
      {"turned.jpg", test::jpeg_bytes(picture(401, 333, 3, 7), 401, 333, JpegOptions().with_orientation(6))},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    // The streamed thumbnail and the whole-decode reference are written side by side under
    // different suffixes, and their bytes must be identical.
    const auto thumb = history::image_thumbnail(dir / c.name, dir / (c.name + ".streamed.jpg"));
    ASSERT_TRUE(thumb) << c.name << ": " << thumb.error();
    // Vectors are compared with ==, so one differing byte or a length difference fails the case.
    EXPECT_TRUE(read_bytes(dir / (c.name + ".streamed.jpg")) ==
                whole_decode_thumbnail(dir / c.name, dir / (c.name + ".whole.jpg")))
        << c.name;
  }

  // A damaged export has no thumbnail, with the error opening it gives, however far the rows got.
  const std::vector<uint8_t> rgb = png(641, 427, 3, PngOptions().with_compression(0));
  std::vector<uint8_t> bad_crc = rgb;
  // One bit is flipped 100 bytes before the end. The test does not say which check catches it,
  // only that the streamed and whole imports agree.
  bad_crc[bad_crc.size() - 100] ^= 1;
  for (const Case& c : {Case{"cut.png", {rgb.begin(), rgb.end() - 5000}}, Case{"bad-crc.png", bad_crc}}) {
    test::write_file(dir / c.name, c.bytes);
    const auto thumb = history::image_thumbnail(dir / c.name, dir / (c.name + ".jpg"));
    ASSERT_FALSE(thumb) << c.name;
    // The thumbnail must fail with the same error code that a plain import of the damaged file
    // gives.
    EXPECT_EQ(thumb.error().code, image::import_from_path(dir / c.name).error().code) << c.name;
    // A failed thumbnail leaves no output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / (c.name + ".jpg"))) << c.name;
  }
}

// A model stand-in that needs no ONNX Runtime: every output pixel is a fixed function of the input
// pixel it enlarges, so cores, margins and the 4x -> 2x reduction all show in the bytes.
tiling::TileRun fake_model(uint32_t tile, uint32_t scale) {
  // Input is read plane by plane: 3 planes of tile*tile floats. Each output pixel copies the input
  // pixel at (x/scale, y/scale), scales it by 0.9 and adds 0.05 times (x+y)%3. For example, with
  // scale 2, output (5,3) reads input (2,1) and adds 0.1. The optional float argument is ignored.
  return [tile, scale](std::span<const float> input, std::optional<float>) -> Result<std::vector<float>> {
    const size_t edge = size_t{tile} * scale;
    // The output is always a full edge x edge square per plane, whatever part of the tile holds
    // image pixels.
    std::vector<float> out(3 * edge * edge);
    for (size_t c = 0; c < 3; ++c) {
      for (size_t y = 0; y < edge; ++y) {
        for (size_t x = 0; x < edge; ++x) {
          const float v = input[c * tile * tile + (y / scale) * tile + x / scale];
          out[c * edge * edge + y * edge + x] = v * 0.9f + 0.05f * static_cast<float>((x + y) % 3);
        }
      }
    }
    return out;
  };
}

TEST(ImageBytes, TiledRunsNeverChange) {
  struct Case {
    const char* name;
    uint32_t w, h, model_scale;
    FeatureOptions options;
    bool alpha;
    uint64_t rgb_hash, alpha_hash;
  };
  // The 4x-for-2x case runs a scale-4 model for a 2x request, so the reduction to 2x is part of
  // the pinned bytes. The 1x1 case runs one mostly empty tile.
  const Case cases[] = {
      {"identity", 101, 77, 1, options::Denoise{Strength::Medium}, false, 0xf5c46a76f45137dd, 0x0},
      {"sharpen", 101, 77, 1, options::Sharpen{Strength::Full}, true, 0xa6787cbc26415c51, 0xf00798221ed55ae9},
      {"2x", 71, 45, 2, options::Upscale{Scale::Two}, true, 0x1b8b5cbbcb734aa5, 0xa035d005e9b330a2},
      {"4x-for-2x", 45, 37, 4, options::Upscale{Scale::Two}, true, 0x4ade4bb39a6f1469, 0xcaf4937347b204a9},
      {"4x", 33, 29, 4, options::Upscale{Scale::Four}, false, 0xa54bdb9cc030b9d4, 0x0},
      {"1x1", 1, 1, 2, options::Upscale{Scale::Two}, true, 0xfb78029a3be4893c, 0xe32543589041b505},
  };
  // The core is the tile less a margin on each side; with 96 px tiles, the images of 33 to 101 px
  // need one to two cores per side.
  constexpr uint32_t kTile = 96;
  for (const Case& c : cases) {
    const auto rgb = picture(c.w, c.h, 3, c.w + c.h);
    const auto alpha = picture(c.w, c.h, 1, c.w * c.h);
    tiling::TiledImage image;
    image.model_id = c.name;
    image.model_scale = c.model_scale;
    image.tile = kTile;
    image.core = kTile - 2 * tiling::kMargin;
    image.options = c.options;
    image.rgb = rgb;
    // Alpha is attached only for cases that pin an alpha hash.
    if (c.alpha) image.alpha = std::span<const uint8_t>(alpha);
    image.width = c.w;
    image.height = c.h;
    // RunControl{} is a default-constructed run control, and the case must complete.
    auto out = tiling::process_tiles(fake_model(kTile, c.model_scale), image, RunControl{});
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(hash_bytes(out->rgb), c.rgb_hash) << c.name << ": 0x" << std::hex << hash_bytes(out->rgb);
    // An absent alpha output counts as 0, and cases without alpha pin 0x0, so an unexpected alpha
    // plane fails the check.
    const uint64_t alpha_hash = out->alpha ? hash_bytes(*out->alpha) : 0;
    EXPECT_EQ(alpha_hash, c.alpha_hash) << c.name << " alpha: 0x" << std::hex << alpha_hash;
  }
}

}  // namespace
}  // namespace corvel

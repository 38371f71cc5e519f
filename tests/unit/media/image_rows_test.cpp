// Reading an image file row by row must give exactly what opening it gives, or leave the file to the
// whole-file decoder, never something in between.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "corvel/image.h"
#include "support/colour_profiles.h"
#include "support/fs_faults.h"
#include "support/image_files.h"
#include "support/pixels.h"

namespace corvel::image {
namespace {

using test::Bytes;
using test::JpegOptions;
using test::PngOptions;
using test::TempDir;

// The rows read, put back together; alpha is 255 in rows handed over without one.
struct Rows {
  uint32_t width = 0, height = 0;
  Bytes rgb, alpha;
  size_t rows = 0;
  bool any_alpha = false;
};

Result<RowRead> read_all_rows(const std::filesystem::path& path, Rows& out) {
  const RowReceiver receiver{
      .begin =
          [&](uint32_t w, uint32_t h) {
            out.width = w;
            out.height = h;
            return true;
          },
      .row =
          [&](std::span<uint8_t> rgb, AlphaView alpha) {
            // Each row must hold exactly `width` RGB triplets, so `begin` has to come before any
            // row for this check to mean anything.
            EXPECT_EQ(rgb.size(), size_t{out.width} * 3);
            out.rgb.insert(out.rgb.end(), rgb.begin(), rgb.end());
            if (alpha) {
              EXPECT_EQ(alpha->size(), out.width);
              out.alpha.insert(out.alpha.end(), alpha->begin(), alpha->end());
              out.any_alpha = true;
            } else {
              // Rows handed over without alpha get opaque filler, so `alpha` stays `width *
              // height` bytes and lined up with `rgb` even if only some rows carry alpha.
              out.alpha.insert(out.alpha.end(), out.width, 255);
            }
            // Counts row calls so the test can check that each row came exactly once.
            ++out.rows;
          },
  };
  // The result of `read_rows` comes back unchanged; `out` keeps whatever rows arrived before a
  // failure.
  return read_rows(path, receiver);
}

// A picture with smooth areas and noise, so every codec has real work to do.
Bytes samples(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
  Bytes out = test::noise_bytes(size_t{w} * h * channels, seed);
  // Each byte becomes a quarter of its noise value (0..63) plus a left-to-right ramp `x * 190 / w`
  // (0..189), where `x = (i / channels) % w` is the column. The sum is at most 252, so it fits a
  // byte; with w = 37 the last column adds 36 * 190 / 37 = 184.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>((out[i] / 4) + (i / channels) % w * 190 / w);
  return out;
}

// RGBA with fully transparent, half transparent and opaque areas.
Bytes rgba_with_holes(uint32_t w, uint32_t h) {
  Bytes out = samples(w, h, 4, 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The left third is fully transparent, the top half of the rest has alpha equal to `x`, and
      // the bottom half of the rest is opaque. With w = 37 and h = 23, columns 0..11 get 0 and
      // rows 0..10 of columns 12..36 get 12..36.
      out[(size_t{y} * w + x) * 4 + 3] = x < w / 3 ? 0 : y < h / 2 ? static_cast<uint8_t>(x) : 255;
    }
  }
  return out;
}

// The JPEG with `count` APP2 segments of 64 KiB right after its start marker.
Bytes with_large_segments(Bytes jpeg, int count) {
  // Marker FF E2 and a big-endian length of 0xFFFF; the length counts its own two bytes. So 2 +
  // 0xFFFF bytes make one complete, largest-possible segment.
  Bytes segment = {0xFF, 0xE2, 0xFF, 0xFF};
  segment.resize(2 + 0xFFFF, 'x');
  // Offset 2 is just after the two-byte start marker; the copies are identical, so putting each
  // one in front of the last gives the same file.
  for (int i = 0; i < count; ++i) jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

struct FileCase {
  std::string name;  // with the extension that picks the decoder
  Bytes bytes;
  // Whether `read_rows` must hand the file over row by row (`Done`) or leave it to the whole-file
  // decoder (`NotStreamed`).
  bool streams;
};

std::vector<FileCase> pictures() {
  // Odd sizes, so no row or column count lines up with a codec's blocks.
  const uint32_t w = 37, h = 23;
  // `channels` also serves as the noise seed. For 16-bit samples the buffer gets two bytes per
  // sample, and the ramp then runs per byte, not per pixel.
  const auto png = [&](const PngOptions& o, uint32_t channels, uint32_t bytes_per_sample = 1) {
    return test::png_bytes(samples(w, h, channels * bytes_per_sample, channels), w, h, o);
  };
  Bytes palette_indices(size_t{w} * h);
  // Indices cycle 0, 1, 2 over a three-entry palette; the second argument of `with_palette` gives
  // the first two entries alpha 128 and 0.
  for (size_t i = 0; i < palette_indices.size(); ++i) palette_indices[i] = static_cast<uint8_t>(i % 3);
  const Bytes rgb = samples(w, h, 3, 5);
  JpegOptions half_chroma;
  half_chroma.full_chroma = false;
  // An RGBA file whose alpha is opaque everywhere. The test needs rows to report alpha exactly
  // when the whole-file decode does, whichever way that decode treats it.
  Bytes opaque_rgba = samples(w, h, 4, 6);
  for (size_t i = 3; i < opaque_rgba.size(); i += 4) opaque_rgba[i] = 255;
  return {
      {"rgb.png", png(PngOptions(), 3), true},
      {"rgba.png", test::png_bytes(rgba_with_holes(w, h), w, h, PngOptions().with_type(PNG_COLOR_TYPE_RGBA)),
       true},
      {"opaque-rgba.png", test::png_bytes(opaque_rgba, w, h, PngOptions().with_type(PNG_COLOR_TYPE_RGBA)),
       true},
      {"grey.png", png(PngOptions().with_type(PNG_COLOR_TYPE_GRAY), 1), true},
      {"grey-alpha.png", png(PngOptions().with_type(PNG_COLOR_TYPE_GRAY_ALPHA), 2), true},
      {"palette.png",
       test::png_bytes(palette_indices, w, h,
                       PngOptions()
                           .with_type(PNG_COLOR_TYPE_PALETTE)
                           .with_palette({{255, 0, 0}, {0, 90, 0}, {1, 2, 250}}, {128, 0})),
       true},
      {"rgb16.png", png(PngOptions().with_type(PNG_COLOR_TYPE_RGB, 16), 3, 2), true},
      {"profile.png",
       test::png_insert_after_ihdr(png(PngOptions(), 3), test::iccp_chunk(test::linear_profile())), true},
      {"profile-rgba.png",
       test::png_insert_after_ihdr(
           test::png_bytes(rgba_with_holes(w, h), w, h, PngOptions().with_type(PNG_COLOR_TYPE_RGBA)),
           test::iccp_chunk(test::linear_profile())),
       true},
      {"interlaced.png", png(PngOptions().with_interlace(), 3), false},
      // The chunks before the image data do not fit in the reader's first bytes.
      {"large-profile.png",
       test::png_insert_after_ihdr(png(PngOptions(), 3), test::iccp_chunk(test::linear_profile(400'000))),
       false},
      {"444.jpg", test::jpeg_bytes(rgb, w, h), true},
      {"420.JPEG", test::jpeg_bytes(rgb, w, h, half_chroma), true},
      {"grey.jpg", test::jpeg_bytes(samples(w, h, 1, 7), w, h, JpegOptions().with_color_space(JCS_GRAYSCALE)),
       true},
      {"upright.jpg", test::jpeg_bytes(rgb, w, h, JpegOptions().with_orientation(1)), true},
      {"turned.jpg", test::jpeg_bytes(rgb, w, h, JpegOptions().with_orientation(6)), false},
      {"mirrored.jpg", test::jpeg_bytes(rgb, w, h, JpegOptions().with_orientation(2)), false},
      // The segments before the frame do not fit in the reader's first bytes.
      {"large-header.jpg", with_large_segments(test::jpeg_bytes(rgb, w, h), 5), false},
      {"photo.webp", test::webp_bytes(rgb, w, h, false, true), false},
  };
}

TEST(ImageRows, RowsAreThePixelsOfTheOpenedFile) {
  TempDir dir;
  // For each picture, the whole-file import is the reference that row reading is measured against.
  for (const FileCase& c : pictures()) {
    test::write_file(dir / c.name, c.bytes);
    const auto whole = import_from_path(dir / c.name);
    // The whole-file import must succeed for every picture, or the comparison has nothing to
    // compare with.
    ASSERT_TRUE(whole) << c.name << ": " << whole.error();
    Rows rows;
    const auto read = read_all_rows(dir / c.name, rows);
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    if (!c.streams) {
      EXPECT_EQ(*read, RowRead::NotStreamed) << c.name;
      // A zero width means `begin` was never called, so a file left to the whole-file decoder got
      // no partial output first.
      EXPECT_EQ(rows.width, 0u) << c.name << ": begun";
      continue;
    }
    ASSERT_EQ(*read, RowRead::Done) << c.name;
    const DecodedImage& d = whole->image;
    EXPECT_EQ(rows.width, d.width) << c.name;
    EXPECT_EQ(rows.height, d.height) << c.name;
    EXPECT_EQ(rows.rows, d.height) << c.name;
    EXPECT_TRUE(rows.rgb == d.rgb) << c.name;
    // Alpha must be present in the rows exactly when the whole-file decode has it.
    EXPECT_EQ(rows.any_alpha, d.alpha.has_value()) << c.name;
    // Without decoded alpha, `rows.alpha` holds only the 255 filler and is not compared.
    if (d.alpha) {
      EXPECT_TRUE(rows.alpha == *d.alpha) << c.name;
    }
  }
}

// A failure reading the file part-way through the pixels is a damaged file, as when it is read whole.
TEST(ImageRows, ReadFailureMidFileIsADamagedFile) {
  TempDir dir;
  // 800 x 600 RGB is 1,440,000 bytes of pixels. Stored PNG (compression 0) and a JPEG of noise
  // both stay well above the size checked below.
  const Bytes rgb = samples(800, 600, 3, 11);
  for (const auto& [name, bytes] :
       {std::pair{std::string("cut.png"), test::png_bytes(rgb, 800, 600, PngOptions().with_compression(0))},
        std::pair{std::string("cut.jpg"), test::jpeg_bytes(rgb, 800, 600)}}) {
    // Larger than the reader's buffer, so the failure comes after rows were handed over.
    ASSERT_GT(bytes.size(), size_t{600} << 10) << name;
    test::write_file(dir / name, bytes);
    // Reads fail with EIO once all but the last 1000 bytes have been read. The faults go into
    // effect through `scoped`, created after `write_file`, so writing the test file is untouched.
    test::FsFaults faults;
    faults.read_error = EIO;
    faults.read_error_after = bytes.size() - 1000;
    file_io::ScopedOps scoped(faults);
    Rows rows;
    const auto read = read_all_rows(dir / name, rows);
    ASSERT_FALSE(read) << name;
    // An I/O error in the middle of the file is reported as `CorruptFile`, not as a separate read
    // error code.
    EXPECT_EQ(read.error().code, ErrorCode::CorruptFile) << name;
    // Rows already handed over do not turn the failure into a success.
    EXPECT_GT(rows.rows, 0u) << name << ": the failure came before the pixels";
  }
}

TEST(ImageRows, RefusesWhatOpeningRefusesWithTheSameError) {
  TempDir dir;
  const uint32_t w = 40, h = 30;
  const Bytes rgb = samples(w, h, 3, 13);
  const Bytes png = test::png_bytes(rgb, w, h);
  const Bytes jpeg = test::jpeg_bytes(rgb, w, h);
  Bytes bad_crc = png;
  // In a PNG the final 12 bytes are the IEND chunk and the 4 before them are the last chunk's CRC.
  // Byte `size - 20` therefore lies in the compressed data, and the stored CRC no longer matches.
  bad_crc[bad_crc.size() - 20] ^= 0x55;  // inside the image data
  Bytes cmyk_pixels(size_t{w} * h * 4, 60);
  // An acTL chunk marks the PNG as animated; its 8 zero bytes are enough for it to be seen.
  Bytes animated = test::png_insert_after_ihdr(png, test::png_chunk("acTL", Bytes(8, 0)));
  Bytes deep_grey =
      test::jpeg_bytes(samples(w, h, 1, 2), w, h, JpegOptions().with_color_space(JCS_GRAYSCALE));
  // From the offset returned for the frame header, +1 is the marker code, +2..3 the length and +4
  // the sample precision.
  deep_grey[test::jpeg_sof_offset(deep_grey) + 1] = 0xC3;  // lossless, 16 bits
  deep_grey[test::jpeg_sof_offset(deep_grey) + 4] = 16;
  struct Case {
    std::string name;
    Bytes bytes;
    ErrorCode code;
  };
  // The decoder follows the file extension: JPEG bytes named .png are a corrupt PNG, and PNG bytes
  // named .tif are an unsupported format.
  const Case cases[] = {
      {"cut-in-pixels.png", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2)),
       ErrorCode::CorruptFile},
      {"cut-in-header.png", Bytes(png.begin(), png.begin() + 20), ErrorCode::CorruptFile},
      {"bad-crc.png", bad_crc, ErrorCode::CorruptFile},
      {"no-pixels.png", test::png_header_only(w, h), ErrorCode::CorruptFile},
      {"huge.png", test::png_header_only(20000, 10), ErrorCode::TooLarge},
      {"animated.png", animated, ErrorCode::UnsupportedFormat},
      {"grey-profile.png", test::png_insert_after_ihdr(png, test::iccp_chunk(test::grey_profile())),
       ErrorCode::CorruptFile},
      {"jpeg-named.png", jpeg, ErrorCode::CorruptFile},
      {"cut-in-pixels.jpg", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 2 / 3)),
       ErrorCode::CorruptFile},
      {"empty.jpg", Bytes{}, ErrorCode::CorruptFile},
      {"deep-grey.jpg", deep_grey, ErrorCode::UnsupportedFormat},
      {"past-decode-limit.jpg", test::jpeg_with_size(jpeg, 16000, 12000), ErrorCode::CorruptFile},
      {"cmyk.jpg", test::jpeg_bytes(cmyk_pixels, w, h, JpegOptions().with_color_space(JCS_CMYK)),
       ErrorCode::UnsupportedFormat},
      {"photo.tif", png, ErrorCode::UnsupportedFormat},
  };
  // Both the whole-file import and row reading must refuse each case, with the same error code.
  for (const Case& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    const auto whole = import_from_path(dir / c.name);
    ASSERT_FALSE(whole) << c.name;
    EXPECT_EQ(whole.error().code, c.code) << c.name << ": " << whole.error();
    Rows rows;
    const auto read = read_all_rows(dir / c.name, rows);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, c.code) << c.name << ": " << read.error();
  }

  // Neither a pipe nor a device is read (a pipe without a writer would block for ever).
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  // A name ending in .jpg that points at a device which never runs out of bytes.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jpg");
  // Only row reading is tried here; the pipe, the device and a file that does not exist all come
  // back as `CorruptFile`.
  for (const char* name : {"pipe.png", "zero.jpg", "missing.png"}) {
    Rows rows;
    const auto read = read_all_rows(dir / name, rows);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().code, ErrorCode::CorruptFile) << name;
  }
}

}  // namespace
}  // namespace corvel::image

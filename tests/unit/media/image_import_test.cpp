/*
 * Unit tests for finding an image's format, importing it from disk and decoding JPEG, PNG and WebP
 * bytes into RGB with an optional alpha plane. The tests cover orientation, CMYK refusal, size
 * limits read from headers, damaged input, colour profiles and animation refusal. Small builders
 * assemble the inputs: `tiff` writes EXIF payloads; `frame`, `segment` and `join` chain JPEG
 * markers; `animated_webp` and `webp_with_xmp` drive libwebp. `expect_code` is the shared check
 * for refusals. It requires the bare error code with no detail and the standard message for that
 * code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webp/mux.h>

#include <chrono>
#include <map>

#include "corvel/image.h"
#include "image_internal.h"
#include "support/colour_profiles.h"
#include "support/image_files.h"
#include "support/pixels.h"

namespace corvel::image {
namespace {

using test::Bytes;
using test::TempDir;

// Short wrapper so each case line names only the bytes and the decoder to use.
Result<DecodedImage> decode(const Bytes& b, ImageFileFormat f) { return decode_image(b, f); }

// An ASSERT failing here returns from this helper only, so the calling test goes on to its next
// case. The message check means every refusal tested through this helper carries the generic text
// for its code and nothing file-specific.
void expect_code(const Result<DecodedImage>& r, ErrorCode code, const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().code, code) << what << ": " << r.error();
  EXPECT_FALSE(r.error().detail.has_value()) << what;
  EXPECT_EQ(r.error().message, AppError::make(code).message) << what;
}

// The channel count comes from the length of `px`: solid(3, 2, {10, 20, 30}) gives 6 pixels of 3
// bytes, 18 bytes in all. w is widened to size_t before the multiply, so large sizes do not wrap
// in 32 bits.
Bytes solid(uint32_t w, uint32_t h, std::initializer_list<uint8_t> px) {
  Bytes out;
  for (size_t i = 0; i < size_t{w} * h; ++i) out.insert(out.end(), px);
  return out;
}

// ---- format and import ----

TEST(ImageFormat, ExtensionAlonePicksTheDecoder) {
  struct Case {
    const char* path;
    std::optional<ImageFileFormat> format;
  };
  // Only the last extension counts, and it is compared case-insensitively. Dots in directory names
  // are ignored and a trailing slash is dropped. A name that is only an extension (".png"), an
  // empty extension ("a.") and a non-UTF-8 byte are all refused.
  for (const Case& c :
       {Case{"a.jpg", ImageFileFormat::Jpeg}, Case{"a.JPG", ImageFileFormat::Jpeg},
        Case{"dir.x/a.jpeg", ImageFileFormat::Jpeg}, Case{"a.PnG", ImageFileFormat::Png},
        Case{"a.b.webp", ImageFileFormat::Webp}, Case{"a.tif", {}}, Case{"a", {}}, Case{".png", {}},
        Case{"a.", {}}, Case{"dir/photo.png/", ImageFileFormat::Png}, Case{"a.p\xffg", {}}}) {
    // Judged on the path string alone; nothing is opened.
    const auto r = detect_format(c.path);
    if (c.format) {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(*r, *c.format) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().code, ErrorCode::UnsupportedFormat) << c.path;
    }
  }
}

// A missing ".tif" reports CorruptFile rather than UnsupportedFormat, which shows the read is
// attempted before the extension is judged. Existing files with an unknown extension, or none,
// reach the format check and get UnsupportedFormat.
TEST(ImageImport, ReadsTheFileBeforeJudgingItsExtension) {
  TempDir dir;
  const auto missing = import_from_path(dir / "missing.tif");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::CorruptFile);
  for (const char* name : {"photo.tif", "photo"}) {
    test::write_file(dir / name, Bytes{1, 2, 3});
    const auto r = import_from_path(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, ErrorCode::UnsupportedFormat) << name;
  }
  // A directory fails at the read step, like a missing file.
  const auto folder = import_from_path(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::CorruptFile);
}

// "photo.png" that was a named pipe blocked the import for ever, and a link to /dev/zero was read until
// memory ran out. Both, and any other device, are refused at once as a file that cannot be read.
TEST(ImageImport, PipesAndDevicesReturnAtOnceAsUnreadable) {
  TempDir dir;
  // A FIFO with no writer would block an ordinary open-for-read. The import must return without
  // waiting on it.
  ASSERT_EQ(::mkfifo((dir / "photo.png").c_str(), 0600), 0);
  // Image extensions on device links, so only the file type, not the name, can cause the refusal.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.png");
  std::filesystem::create_symlink("/dev/urandom", dir / "noise.jpg");
  const auto started = std::chrono::steady_clock::now();
  for (const char* name : {"photo.png", "zero.png", "noise.jpg"}) {
    const auto r = import_from_path(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, ErrorCode::CorruptFile) << name;
    EXPECT_EQ(r.error().message, "This file can't be read. It may be damaged.") << name;
  }
  // One bound for all three imports: any of them blocking or reading a device without end would
  // exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(ImageImport, KeepsPathNameSizeAndTime) {
  TempDir dir;
  const Bytes png = test::png_bytes(solid(3, 2, {10, 20, 30}), 3, 2);
  test::write_file(dir / "Holiday.PNG", png);
  // A file name whose bytes are not valid UTF-8; its decoded contents are the same as the first
  // file's.
  test::write_file(dir / "\xff\xfe.png", png);
  const auto r = import_from_path(dir / "Holiday.PNG");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, dir / "Holiday.PNG");
  EXPECT_EQ(r->name, "Holiday.PNG");
  EXPECT_EQ(r->size, png.size());
  ASSERT_TRUE(r->modified.has_value());
  // The modification time is taken from the file system's last write time, not from anything
  // inside the image.
  EXPECT_EQ(*r->modified, std::filesystem::last_write_time(dir / "Holiday.PNG"));
  EXPECT_EQ(r->image.width, 3u);
  EXPECT_EQ(r->image.format, ImageFileFormat::Png);
  const auto odd = import_from_path(dir / "\xff\xfe.png");
  ASSERT_TRUE(odd) << odd.error();
  // The unreadable name is replaced by "file" instead of failing the import.
  EXPECT_EQ(odd->name, "file");
}

// The decoder follows the format it is given, not the contents. PNG bytes sent to the JPEG decoder
// are a damaged file, not a different format.
TEST(ImageImport, PngNamedJpgIsDecodedAsJpegAndRefused) {
  expect_code(decode(test::png_bytes(solid(3, 2, {1, 2, 3}), 3, 2), ImageFileFormat::Jpeg),
              ErrorCode::CorruptFile, "png bytes as jpeg");
}

// ---- JPEG ----

// Stored 3 x 2 pixels a b c / d e f, and what each EXIF orientation makes of them.
TEST(ImageOrientation, AllEightOrientationsOnThreeByTwo) {
  // Each pixel is three equal bytes holding a letter, so reading every third byte of the output
  // spells the layout.
  const Bytes stored = {'a', 'a', 'a', 'b', 'b', 'b', 'c', 'c', 'c',
                        'd', 'd', 'd', 'e', 'e', 'e', 'f', 'f', 'f'};
  struct Case {
    uint16_t orientation;
    uint32_t w, h;
    std::string pixels;  // rows from the top
  };
  // Orientations 0 and 9 are out of range and behave as 1. Orientations 5 to 8 swap width and
  // height. For 6, the left column read upward (d, a) becomes the top row, giving rows da / eb /
  // fc.
  for (const Case& c :
       {Case{1, 3, 2, "abcdef"}, Case{0, 3, 2, "abcdef"}, Case{9, 3, 2, "abcdef"}, Case{2, 3, 2, "cbafed"},
        Case{3, 3, 2, "fedcba"}, Case{4, 3, 2, "defabc"}, Case{5, 2, 3, "adbecf"}, Case{6, 2, 3, "daebfc"},
        Case{7, 2, 3, "fcebda"}, Case{8, 2, 3, "cfbead"}}) {
    uint32_t w = 0, h = 0;
    const Bytes out = detail::orient_rgb(stored, 3, 2, c.orientation, w, h);
    EXPECT_EQ(w, c.w) << c.orientation;
    EXPECT_EQ(h, c.h) << c.orientation;
    std::string labels;
    // Steps of 3 take the first channel of each pixel, i.e. its label.
    for (size_t i = 0; i < out.size(); i += 3) labels += static_cast<char>(out[i]);
    EXPECT_EQ(labels, c.pixels) << "orientation " << c.orientation;
  }
}

// The same through a real file: 3 x 2 blocks of 8 x 8 flat grey levels, EXIF orientation 1..8.
TEST(ImageOrientation, JpegExifOrientationIsApplied) {
  const uint8_t level[6] = {20, 60, 100, 140, 180, 220};  // a b c / d e f
  Bytes px(24 * 16 * 3);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 24; ++x) std::fill_n(&px[(y * 24 + x) * 3], 3, level[(y / 8) * 3 + x / 8]);
  const std::map<uint16_t, std::string> expected = {{1, "abcdef"}, {2, "cbafed"}, {3, "fedcba"},
                                                    {4, "defabc"}, {5, "adbecf"}, {6, "daebfc"},
                                                    {7, "fcebda"}, {8, "cfbead"}};
  for (const auto& [orientation, labels] : expected) {
    const auto r = decode(
        test::jpeg_bytes(px, 24, 16, test::JpegOptions().with_quality(100).with_orientation(orientation)),
        ImageFileFormat::Jpeg);
    ASSERT_TRUE(r) << r.error();
    // Orientations 5 to 8 transpose, so the 24 x 16 file decodes as 16 x 24 with 2 block columns.
    const bool swap = orientation >= 5;
    ASSERT_EQ(r->width, swap ? 16u : 24u);
    ASSERT_EQ(r->height, swap ? 24u : 16u);
    EXPECT_FALSE(r->has_alpha);
    const uint32_t cols = swap ? 2 : 3;
    for (size_t i = 0; i < 6; ++i) {
      const uint32_t bx = i % cols, by = i / cols;
      // The centre of each block is sampled (offset 4), away from the block edges. For orientation
      // 6 and i = 3: bx = 1, by = 1, at = ((12) * 16 + 12) * 3 = 612. The expected label is 'b',
      // level 60, within a tolerance of 2 for lossy coding.
      const size_t at = ((size_t{by} * 8 + 4) * r->width + bx * 8 + 4) * 3;
      EXPECT_NEAR(r->rgb[at], level[labels[i] - 'a'], 2) << "orientation " << orientation << " block " << i;
    }
  }
}

// Layout after the 6-byte "Exif" header, with offsets from the byte-order mark: the header
// occupies bytes 0..7 and the IFD starts at 8. The entry count is at 8, the unrelated entry at
// 10..21, the orientation entry at 22..33 and the next-IFD link at 34..37. `tail` starts at 38,
// which is why the three-shorts case points its value offset there.
Bytes tiff(bool little, uint16_t type, uint32_t count, Bytes value, Bytes tail = {}) {
  const auto u16 = [little](uint16_t v) {
    return little ? Bytes{uint8_t(v), uint8_t(v >> 8)} : Bytes{uint8_t(v >> 8), uint8_t(v)};
  };
  const auto u32 = [little](uint32_t v) {
    return little ? Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}
                  : Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  Bytes b = {'E', 'x', 'i', 'f', 0, 0};
  for (const Bytes& part : {little ? Bytes{'I', 'I'} : Bytes{'M', 'M'}, u16(42), u32(8), u16(2), u16(0x010F),
                            u16(2), u32(0), u32(0),  // an unrelated tag first
                            u16(0x0112), u16(type), u32(count), value, u32(0), tail}) {
    b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

TEST(ImageOrientation, ExifFieldReading) {
  struct Case {
    const char* what;
    Bytes payload;
    uint16_t expected;
  };
  // Every unreadable case falls back to 1. Value 0 is returned as read, and `orient_rgb` treats 0
  // as 1. The long {6, 0, 1, 0} is 65542 as a 32-bit value, yet 6 comes back: only its low 16 bits
  // are used.
  const std::vector<Case> cases = {
      {"short, little-endian", tiff(true, 3, 1, {6, 0, 0, 0}), 6},
      {"short, big-endian", tiff(false, 3, 1, {0, 8, 0, 0}), 8},
      {"byte", tiff(true, 1, 1, {3, 0, 0, 0}), 3},
      {"long used as 16 bits", tiff(true, 4, 1, {6, 0, 1, 0}), 6},
      {"long, big-endian", tiff(false, 4, 1, {0, 0, 0, 5}), 5},
      {"first of three shorts, stored after the IFD", tiff(true, 3, 3, {38, 0, 0, 0}, {7, 0, 1, 0, 1, 0}), 7},
      {"empty value", tiff(true, 3, 0, {6, 0, 0, 0}), 1},
      {"rational type", tiff(true, 5, 1, {6, 0, 0, 0}), 1},
      {"value offset past the end", tiff(true, 3, 3, {0xFF, 0, 0, 0}), 1},
      {"not exif", Bytes{'X', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0}, 1},
      {"bad byte order", Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'M', 42, 0, 8, 0, 0, 0}, 1},
      {"truncated directory", Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 5, 0}, 1},
      {"value 0 kept as read", tiff(true, 3, 1, {0, 0, 0, 0}), 0},
  };
  // Three shorts take 6 bytes, more than the 4-byte value field holds, so those values are read
  // through the offset. An offset of 0xFF lies past the payload and falls back to 1.
  for (const Case& c : cases) EXPECT_EQ(detail::exif_orientation(c.payload), c.expected) << c.what;
}

// Frame header FF Cx, length 11, precision 8, height, width, component count.
Bytes frame(uint8_t marker, uint8_t components) {
  // The component count sits at index 9. One component specification follows it regardless of that
  // count, which is enough for the scan, since the scan reads only the count.
  return {0xFF, marker, 0, 11, 8, 0, 1, 0, 1, components, 1, 0x11, 0};
}
// The length counts its own two bytes plus the body and is written into a single low byte. Bodies
// therefore stay at or under 253 bytes.
Bytes segment(uint8_t marker, Bytes body) {
  Bytes b = {0xFF, marker, 0, static_cast<uint8_t>(body.size() + 2)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
  // Every built file begins with the start-of-image marker, and the scan starts after it.
  Bytes out = {0xFF, 0xD8};
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ImageJpeg, FourComponentScanTable) {
  // A segment whose ninth byte reads 4, as a frame's component count would.
  const Bytes looks_like_four = {0, 0, 0, 0, 0, 4, 0, 0};
  struct Case {
    const char* what;
    Bytes file;
    bool refused;
  };
  // C4, C8 and CC share the frame range but are not frames, so their bodies are skipped even when
  // a count of 4 sits where a frame's would be. The walk stops at start of scan, at end of image,
  // at the first frame and at the first non-marker byte. Lone FF fill bytes and parameterless
  // markers such as D0 and 01 are stepped over.
  const std::vector<Case> cases = {
      {"baseline CMYK frame", join({frame(0xC0, 4)}), true},
      {"baseline colour frame", join({frame(0xC0, 3)}), false},
      {"progressive CMYK frame", join({frame(0xC2, 4)}), true},
      {"after an APP segment", join({segment(0xE1, {1, 2, 3}), frame(0xC1, 4)}), true},
      {"C4 is not a frame", join({segment(0xC4, looks_like_four)}), false},
      {"C8 is not a frame", join({segment(0xC8, looks_like_four)}), false},
      {"CC is not a frame", join({segment(0xCC, looks_like_four)}), false},
      {"C4 skipped, then the frame", join({segment(0xC4, looks_like_four), frame(0xC0, 4)}), true},
      {"fill bytes and restart markers skipped", join({{0xFF}, {0xFF, 0xD0, 0xFF, 0x01}, frame(0xC0, 4)}),
       true},
      {"start of scan ends the walk", join({segment(0xDA, {1, 2}), frame(0xC0, 4)}), false},
      {"end of image ends the walk", join({{0xFF, 0xD9}, frame(0xC0, 4)}), false},
      {"a broken chain is accepted", join({{0x00, 0x00}, frame(0xC0, 4)}), false},
      {"only the first frame counts", join({frame(0xC0, 3), frame(0xC0, 4)}), false},
      {"frame cut before its count", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::jpeg_has_four_component_frame(c.file), c.refused) << c.what;
}

TEST(ImageJpeg, CmykIsRefusedGreyIsAccepted) {
  // CMYK found by the scan is refused as an unsupported format. Greyscale is expanded to three
  // equal channels.
  expect_code(decode(test::jpeg_bytes(solid(8, 8, {0, 50, 100, 0}), 8, 8,
                                      test::JpegOptions().with_color_space(JCS_CMYK)),
                     ImageFileFormat::Jpeg),
              ErrorCode::UnsupportedFormat, "cmyk");
  const auto grey =
      decode(test::jpeg_bytes(solid(8, 8, {77}), 8, 8,
                              test::JpegOptions().with_quality(100).with_color_space(JCS_GRAYSCALE)),
             ImageFileFormat::Jpeg);
  ASSERT_TRUE(grey) << grey.error();
  ASSERT_EQ(grey->rgb.size(), 8u * 8 * 3);
  EXPECT_NEAR(grey->rgb[0], 77, 1);
  EXPECT_EQ(grey->rgb[0], grey->rgb[1]);
  EXPECT_EQ(grey->rgb[0], grey->rgb[2]);
}

// Stray bytes after the start marker hide the frame from the four-component scan; the decoder skips
// them, and the CMYK pixels (stored inverted, as the Adobe marker says) are converted to RGB.
TEST(ImageJpeg, CmykHiddenFromTheScanIsConvertedToRgb) {
  Bytes cmyk = test::jpeg_bytes(solid(8, 8, {200, 100, 50, 255}), 8, 8,
                                test::JpegOptions().with_quality(100).with_color_space(JCS_CMYK));
  // Two zero bytes right after the start marker break the marker chain, as in the "broken chain"
  // case above. The scan therefore gives up, while the decoder still reads the file.
  cmyk.insert(cmyk.begin() + 2, {0x00, 0x00});
  EXPECT_FALSE(detail::jpeg_has_four_component_frame(cmyk));
  const auto r = decode(cmyk, ImageFileFormat::Jpeg);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rgb.size(), 8u * 8 * 3);
  // With K at 255 the expected RGB is within 2 of the stored C, M and Y values.
  EXPECT_NEAR(r->rgb[0], 200, 2);
  EXPECT_NEAR(r->rgb[1], 100, 2);
  EXPECT_NEAR(r->rgb[2], 50, 2);
}

TEST(ImageJpeg, DeepGreyscaleIsUnsupportedNotCorrupt) {
  // A lossless 16-bit greyscale frame (SOF3) and the same with three components.
  Bytes grey = test::jpeg_bytes(solid(8, 8, {9}), 8, 8, test::JpegOptions().with_color_space(JCS_GRAYSCALE));
  // From the offset, +1 is the frame marker byte and +4 the sample precision, so the two writes
  // relabel the frame as lossless 16-bit.
  const size_t sof = test::jpeg_sof_offset(grey);
  grey[sof + 1] = 0xC3;
  grey[sof + 4] = 16;
  // One component at 16 bits is reported as unsupported. The same rewrite with three components is
  // reported as a damaged file.
  expect_code(decode(grey, ImageFileFormat::Jpeg), ErrorCode::UnsupportedFormat, "16-bit grey");
  Bytes colour = test::jpeg_bytes(solid(8, 8, {9, 9, 9}), 8, 8);
  colour[test::jpeg_sof_offset(colour) + 1] = 0xC3;
  colour[test::jpeg_sof_offset(colour) + 4] = 16;
  expect_code(decode(colour, ImageFileFormat::Jpeg), ErrorCode::CorruptFile, "16-bit colour");
}

// ---- size limits, checked from the header ----

TEST(ImageLimits, SizeTable) {
  struct Case {
    uint64_t w, h;
    bool accepted;
  };
  // The cases bracket a 100,000,000-pixel area: 10000 x 10000 is exactly that and is accepted.
  // 16384 x 6103 = 99,991,552 passes and 16384 x 6104 = 100,007,936 fails. A side over 16384 fails
  // by itself, even with the other side at 1.
  for (const Case& c : {Case{10000, 10000, true}, Case{16384, 6103, true}, Case{6103, 16384, true},
                        Case{16384, 6104, false}, Case{16385, 1, false}, Case{1, 16385, false},
                        Case{16384, 16384, false}, Case{0xFFFFFFFF, 0xFFFFFFFF, false}}) {
    EXPECT_EQ(detail::within_limits(c.w, c.h), c.accepted) << c.w << " x " << c.h;
  }
}

// Headers that claim more than the data holds: the size is judged from the header, before any pixel
// buffer is allocated (a 100000 x 100000 RGB buffer would be 30 GB).
TEST(ImageLimits, ForgedHeadersAreJudgedBeforeAllocating) {
  const Bytes grey_jpeg =
      test::jpeg_bytes(solid(16, 16, {50}), 16, 16, test::JpegOptions().with_color_space(JCS_GRAYSCALE));
  const Bytes colour_jpeg = test::jpeg_bytes(solid(16, 16, {50, 60, 70}), 16, 16);
  struct Case {
    const char* what;
    Bytes file;
    ImageFileFormat format;
    ErrorCode code;
  };
  // The colour case works out to 16384 * 16384 * 3 = 805,306,368 bytes, above 536,870,912 (512
  // MiB). The grey case is 268,435,456 bytes, below that bound, so it reaches the size limit and
  // gets TooLarge.
  const std::vector<Case> cases = {
      {"png 100000 x 100000", test::png_header_only(100000, 100000), ImageFileFormat::Png,
       ErrorCode::TooLarge},
      {"png 16384 x 6104", test::png_header_only(16384, 6104), ImageFileFormat::Png, ErrorCode::TooLarge},
      {"jpeg 16385 x 1", test::jpeg_with_size(colour_jpeg, 16385, 1), ImageFileFormat::Jpeg,
       ErrorCode::TooLarge},
      // 805 MB of colour pixels exceed the decoder's 512 MiB (a damaged file to the user); the same size
      // in grey fits that bound and is too large.
      {"jpeg colour 16384 x 16384", test::jpeg_with_size(colour_jpeg, 16384, 16384), ImageFileFormat::Jpeg,
       ErrorCode::CorruptFile},
      {"jpeg grey 16384 x 16384", test::jpeg_with_size(grey_jpeg, 16384, 16384), ImageFileFormat::Jpeg,
       ErrorCode::TooLarge},
      {"jpeg 60000 x 60000", test::jpeg_with_size(colour_jpeg, 60000, 60000), ImageFileFormat::Jpeg,
       ErrorCode::CorruptFile},
      // Within the limits: the missing pixel data makes them damaged files.
      {"png 64 x 64 without data", test::png_header_only(64, 64), ImageFileFormat::Png,
       ErrorCode::CorruptFile},
      {"jpeg 64 x 64 over 16 x 16 data", test::jpeg_with_size(colour_jpeg, 64, 64), ImageFileFormat::Jpeg,
       ErrorCode::CorruptFile},
  };
  for (const Case& c : cases) expect_code(decode(c.file, c.format), c.code, c.what);
}

// A lossless WebP whose header claims 16383 x 16383 (268 megapixels) over a few bytes of data.
TEST(ImageLimits, ForgedWebpHeaderIsRefusedBeforeDecoding) {
  Bytes webp = test::webp_bytes(solid(4, 4, {1, 2, 3}), 4, 4, false, true);
  // A RIFF header is 12 bytes, so the first chunk's four-character code sits at offsets 12..15.
  ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8L");
  // After the VP8L signature byte: 14 bits width - 1, 14 bits height - 1, alpha, version.
  uint32_t bits = webp[21] | webp[22] << 8 | webp[23] << 16 | uint32_t{webp[24]} << 24;
  // The top four bits (alpha and version) are kept. Both 14-bit fields become 16382, which encodes
  // 16383. Each side is within 16384, but 16383 * 16383 = 268,402,689 pixels is over the area
  // limit.
  bits = (bits & ~0x0FFFFFFFu) | 16382u | 16382u << 14;
  for (int i = 0; i < 4; ++i) webp[21 + i] = static_cast<uint8_t>(bits >> (8 * i));
  expect_code(decode(webp, ImageFileFormat::Webp), ErrorCode::TooLarge, "webp 16383 x 16383");
}

TEST(ImageCorrupt, DamagedAndTruncatedFiles) {
  // Seeded noise makes the pixels, so the bytes are the same on every run.
  const Bytes px = test::noise_bytes(64 * 48 * 3, 7);
  const Bytes jpeg = test::jpeg_bytes(px, 64, 48);
  const Bytes png = test::png_bytes(px, 64, 48);
  const Bytes webp = test::webp_bytes(px, 64, 48, false, false);
  const auto half = [](const Bytes& b) {
    // The signed cast matches the iterator's difference type for the addition.
    return Bytes(b.begin(), b.begin() + static_cast<long>(b.size() / 2));
  };
  const auto head = [](const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
  };
  struct Case {
    const char* what;
    Bytes file;
    ImageFileFormat format;
  };
  const std::vector<Case> cases = {
      {"empty jpeg", {}, ImageFileFormat::Jpeg},
      {"noise as jpeg", test::noise_bytes(500, 3), ImageFileFormat::Jpeg},
      {"jpeg cut in half", half(jpeg), ImageFileFormat::Jpeg},
      {"jpeg cut inside its header", head(jpeg, 100), ImageFileFormat::Jpeg},
      {"empty png", {}, ImageFileFormat::Png},
      {"noise as png", test::noise_bytes(500, 4), ImageFileFormat::Png},
      {"png cut in half", half(png), ImageFileFormat::Png},
      {"png cut after its signature", head(png, 8), ImageFileFormat::Png},
      {"empty webp", {}, ImageFileFormat::Webp},
      {"noise as webp", test::noise_bytes(500, 5), ImageFileFormat::Webp},
      {"webp cut in half", half(webp), ImageFileFormat::Webp},
  };
  // All of these, whether empty, random, cut short or cut inside headers, report CorruptFile,
  // never a crash or a partial image.
  for (const Case& c : cases) expect_code(decode(c.file, c.format), ErrorCode::CorruptFile, c.what);
  Bytes bad_crc = png;
  bad_crc[40] ^= 0xFF;  // inside the first IDAT
  expect_code(decode(bad_crc, ImageFileFormat::Png), ErrorCode::CorruptFile, "png with a damaged IDAT");
}

// ---- PNG colour types and alpha ----

TEST(ImagePng, ExpansionsAndAlphaRules) {
  {  // 16-bit RGB is reduced to 8 bits
    // Reduction keeps the high byte: 0x807F becomes 0x80, 0x10EF becomes 0x10 (not rounded up to
    // 0x11) and 0xFF00 becomes 0xFF.
    const auto r = decode(test::png_bytes(solid(2, 2, {0x80, 0x7F, 0x10, 0xEF, 0xFF, 0x00}), 2, 2,
                                          test::PngOptions().with_type(PNG_COLOR_TYPE_RGB, 16)),
                          ImageFileFormat::Png);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(Bytes(r->rgb.begin(), r->rgb.begin() + 3), (Bytes{0x80, 0x10, 0xFF}));
    EXPECT_FALSE(r->has_alpha);
  }
  {  // 1-bit grey: 0 and 1 become 0 and 255 in all three channels
    // The first bit, 1, is pixel 0 and becomes 255. The second bit, 0, becomes 0. The rest of the
    // byte is row padding.
    const auto r =
        decode(test::png_bytes({0b10000000}, 2, 1, test::PngOptions().with_type(PNG_COLOR_TYPE_GRAY, 1)),
               ImageFileFormat::Png);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rgb, (Bytes{255, 255, 255, 0, 0, 0}));
  }
  {  // palette with transparency: expanded to RGB with an alpha plane
    // Index 0 takes its transparency entry, 128. Index 1 has no entry and is opaque, 255.
    const auto r = decode(test::png_bytes({0, 1}, 2, 1,
                                          test::PngOptions()
                                              .with_type(PNG_COLOR_TYPE_PALETTE)
                                              .with_palette({{10, 20, 30}, {40, 50, 60}}, {128})),
                          ImageFileFormat::Png);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rgb, (Bytes{10, 20, 30, 40, 50, 60}));
    ASSERT_TRUE(r->has_alpha);
    EXPECT_EQ(*r->alpha, (Bytes{128, 255}));
  }
  {  // interlaced rows are put back in order
    const Bytes px = test::noise_bytes(9 * 7 * 3, 12);
    const auto r =
        decode(test::png_bytes(px, 9, 7, test::PngOptions().with_interlace()), ImageFileFormat::Png);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rgb, px);
  }
  {  // opaque RGBA loses its alpha plane
    // RGBA with every alpha at 255 drops the plane, unlike the grey-with-alpha case below.
    const auto r = decode(
        test::png_bytes(solid(3, 2, {1, 2, 3, 255}), 3, 2, test::PngOptions().with_type(PNG_COLOR_TYPE_RGBA)),
        ImageFileFormat::Png);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_alpha);
    EXPECT_FALSE(r->alpha.has_value());
    EXPECT_EQ(r->rgb, solid(3, 2, {1, 2, 3}));
  }
  {  // grey with alpha keeps its plane even when fully opaque
    const auto r = decode(test::png_bytes(solid(3, 2, {90, 255}), 3, 2,
                                          test::PngOptions().with_type(PNG_COLOR_TYPE_GRAY_ALPHA)),
                          ImageFileFormat::Png);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_alpha);
    EXPECT_EQ(*r->alpha, Bytes(6, 255));
    EXPECT_EQ(r->rgb, Bytes(18, 90));
  }
}

TEST(ImagePlanes, HelpersAndZeroSizes) {
  // Grey fans out to three channels. The split helpers move the last channel into its own plane.
  EXPECT_EQ(gray_to_rgb(Bytes{7, 9}, 2, 1), (Bytes{7, 7, 7, 9, 9, 9}));
  const auto [rgb, alpha] = split_gray_alpha(Bytes{7, 255, 9, 255}, 2, 1);
  EXPECT_EQ(rgb, (Bytes{7, 7, 7, 9, 9, 9}));
  EXPECT_EQ(alpha, (Bytes{255, 255}));
  const auto [rgb2, alpha2] = split_rgba(Bytes{1, 2, 3, 254, 4, 5, 6, 255}, 2, 1);
  EXPECT_EQ(rgb2, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(alpha2, (Bytes{254, 255}));
  EXPECT_TRUE(gray_to_rgb({}, 0, 5).empty());
  // With a zero side the result is empty and no alpha plane is made at all, rather than an empty
  // one.
  const auto [rgb3, alpha3] = split_gray_alpha({}, 5, 0);
  EXPECT_TRUE(rgb3.empty());
  EXPECT_FALSE(alpha3.has_value());
  const auto [rgb4, alpha4] = split_rgba({}, 0, 0);
  EXPECT_TRUE(rgb4.empty());
  EXPECT_FALSE(alpha4.has_value());
}

// ---- colour profiles ----

using test::grey_profile;
using test::linear_profile;

TEST(ImageProfile, ConvertsColourLeavesAlpha) {
  // Three pixels: mid-grey, black and white, each with a different alpha.
  const Bytes rgba = {128, 128, 128, 10, 0, 0, 0, 200, 255, 255, 255, 77};
  const Bytes png = test::png_insert_after_ihdr(
      test::png_bytes(rgba, 3, 1, test::PngOptions().with_type(PNG_COLOR_TYPE_RGBA)),
      test::iccp_chunk(linear_profile()));
  const auto r = decode(png, ImageFileFormat::Png);
  ASSERT_TRUE(r) << r.error();
  // Mid-grey 128 comes out near 188 while black and white stay at the ends. The profile changes
  // the colour channels only; the alpha bytes come back unchanged.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(r->rgb[c], 188, 1) << c;
  for (int c = 3; c < 6; ++c) EXPECT_LE(r->rgb[c], 1) << c;
  for (int c = 6; c < 9; ++c) EXPECT_GE(r->rgb[c], 254) << c;
  ASSERT_TRUE(r->has_alpha);
  EXPECT_EQ(*r->alpha, (Bytes{10, 200, 77}));
}

TEST(ImageProfile, LargeProfileIsRead) {
  // Larger than the PNG library's default 8 MB allowance for one chunk.
  const Bytes profile = linear_profile(9'000'000);
  ASSERT_GT(profile.size(), 9'000'000u);
  const Bytes png = test::png_insert_after_ihdr(test::png_bytes(solid(2, 1, {128, 128, 128}), 2, 1),
                                                test::iccp_chunk(profile));
  const auto r = decode(png, ImageFileFormat::Png);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(r->rgb[0], 188, 1);
}

TEST(ImageProfile, UnusableProfilesAreRefused) {
  const Bytes grey_px = solid(2, 2, {100});
  const Bytes rgb_px = solid(2, 2, {100, 110, 120});
  const auto grey_png = test::png_bytes(grey_px, 2, 2, test::PngOptions().with_type(PNG_COLOR_TYPE_GRAY));
  const auto rgb_png = test::png_bytes(rgb_px, 2, 2);
  struct Case {
    const char* what;
    Bytes file;
  };
  // A grey profile is refused even on a grey image. Empty and random profiles are refused too, all
  // as damaged files.
  const std::vector<Case> cases = {
      {"grey image, grey profile", test::png_insert_after_ihdr(grey_png, test::iccp_chunk(grey_profile()))},
      {"colour image, grey profile", test::png_insert_after_ihdr(rgb_png, test::iccp_chunk(grey_profile()))},
      {"empty profile", test::png_insert_after_ihdr(rgb_png, test::iccp_chunk({}))},
      {"not a profile", test::png_insert_after_ihdr(rgb_png, test::iccp_chunk(test::noise_bytes(300, 2)))},
  };
  for (const Case& c : cases)
    expect_code(decode(c.file, ImageFileFormat::Png), ErrorCode::CorruptFile, c.what);

  // The same pixels without a profile decode unchanged, so each refusal above comes from the
  // profile alone.
  const auto plain = decode(rgb_png, ImageFileFormat::Png);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->rgb, rgb_px);
}

// ---- animation ----

TEST(ImageAnimation, AnimatedPngRefusedStillPngWithTheBytesAccepted) {
  // acTL body: two frames and zero plays, placed where an animated PNG puts it, before the image
  // data.
  const Bytes actl = test::png_chunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0});
  const Bytes still = test::png_bytes(solid(4, 2, {1, 2, 3}), 4, 2);
  expect_code(decode(test::png_insert_after_ihdr(still, actl), ImageFileFormat::Png),
              ErrorCode::UnsupportedFormat, "acTL before IDAT");
  EXPECT_TRUE(detail::png_is_animated(test::png_insert_after_ihdr(still, actl)));

  // Stored (uncompressed) image data whose first row spells "acTL": the bytes sit inside IDAT.
  const Bytes row = {'a', 'c', 'T', 'L', 'a', 'c', 'T', 'L', 'a', 'c', 'T', 'L'};
  // Compression level 0 stores the row bytes unchanged inside IDAT, so "acTL" appears in the file
  // as plain text. The image is still accepted, and the detector does not match on it.
  const Bytes in_data = test::png_bytes(row, 4, 1, test::PngOptions().with_compression(0));
  ASSERT_TRUE(test::contains(in_data, "acTL"));
  const auto r = decode(in_data, ImageFileFormat::Png);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rgb, row);

  // A stray acTL after the image data does not make an animation.
  EXPECT_TRUE(decode(test::png_insert_before_iend(still, actl), ImageFileFormat::Png).has_value());
}

// The bytes of a libwebp result, which is released.
Bytes take(WebPData& data) {
  // The bytes are copied out first, because WebPDataClear releases the buffer `data` points to.
  Bytes bytes(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  return bytes;
}

Bytes animated_webp() {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  // Canvas 8 x 8, matching the frames.
  WebPAnimEncoder* enc = WebPAnimEncoderNew(8, 8, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  const Bytes frames[2] = {solid(8, 8, {255, 0, 0, 255}), solid(8, 8, {0, 0, 255, 255})};
  for (int i = 0; i < 2; ++i) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = pic.height = 8;
    pic.use_argb = 1;
    // A stride of 32 is 8 pixels of 4 bytes. The frames are opaque red, then opaque blue.
    WebPPictureImportRGBA(&pic, frames[i].data(), 32);
    // Timestamps 0 and 100 place the two frames in sequence.
    WebPAnimEncoderAdd(enc, &pic, i * 100, &config);
    WebPPictureFree(&pic);
  }
  // A null frame ends the animation, and its timestamp gives the last frame's end time.
  WebPAnimEncoderAdd(enc, nullptr, 200, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  WebPAnimEncoderDelete(enc);
  return take(data);
}

Bytes webp_with_xmp(const Bytes& image, std::string_view xmp) {
  WebPMux* mux = WebPMuxNew();
  const WebPData img = {image.data(), image.size()};
  // The final argument 1 has the mux copy the data, so `image` and `xmp` need only outlive these
  // calls.
  WebPMuxSetImage(mux, &img, 1);
  const WebPData meta = {reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()};
  // Metadata whose text contains "ANIM", used to check that detection reads chunk codes, not
  // payload text.
  WebPMuxSetChunk(mux, "XMP ", &meta, 1);
  WebPData out;
  WebPDataInit(&out);
  WebPMuxAssemble(mux, &out);
  WebPMuxDelete(mux);
  return take(out);
}

TEST(ImageAnimation, AnimatedWebpRefusedStillWebpWithTheBytesAccepted) {
  const Bytes anim = animated_webp();
  ASSERT_FALSE(anim.empty());
  expect_code(decode(anim, ImageFileFormat::Webp), ErrorCode::UnsupportedFormat, "animated webp");

  const Bytes still =
      webp_with_xmp(test::webp_bytes(solid(8, 8, {5, 6, 7}), 8, 8, false, true), "<x>ANIM</x>");
  ASSERT_TRUE(test::contains(still, "ANIM"));
  const auto r = decode(still, ImageFileFormat::Webp);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rgb, solid(8, 8, {5, 6, 7}));

  // The two signs on their own: the VP8X animation flag, and an ANIM chunk.
  Bytes flag_only = still;
  ASSERT_EQ(std::string(flag_only.begin() + 12, flag_only.begin() + 16), "VP8X");
  // Byte 20 is the first VP8X flags byte, and 0x02 is the animation flag.
  flag_only[20] |= 0x02;
  EXPECT_TRUE(detail::webp_is_animated(flag_only));
  // A bare container: VP8X with all flags clear, followed by an ANIM chunk, so only the chunk can
  // signal animation.
  Bytes anim_chunk = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
                      'X', 10,  0,   0,   0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,
                      'A', 'N', 'I', 'M', 6, 0, 0, 0, 0,   0,   0,   0,   0,   0};
  EXPECT_TRUE(detail::webp_is_animated(anim_chunk));
  // The XMP payload contains "ANIM" and has no flag set, and it is not taken as animated.
  EXPECT_FALSE(detail::webp_is_animated(still));
}

TEST(ImageWebp, AlphaRules) {
  // An RGBA source whose alpha is all 255 loses its plane, as with PNG.
  const auto opaque =
      decode(test::webp_bytes(solid(4, 4, {9, 8, 7, 255}), 4, 4, true, true), ImageFileFormat::Webp);
  ASSERT_TRUE(opaque) << opaque.error();
  EXPECT_FALSE(opaque->has_alpha);
  EXPECT_EQ(opaque->rgb, solid(4, 4, {9, 8, 7}));
  Bytes px = solid(4, 4, {9, 8, 7, 255});
  // A single transparent pixel is enough to keep the whole plane; the others stay at 255.
  px[3] = 0;
  const auto clear = decode(test::webp_bytes(px, 4, 4, true, true), ImageFileFormat::Webp);
  ASSERT_TRUE(clear) << clear.error();
  ASSERT_TRUE(clear->has_alpha);
  EXPECT_EQ((*clear->alpha)[0], 0);
  EXPECT_EQ((*clear->alpha)[1], 255);
  EXPECT_EQ(clear->format, ImageFileFormat::Webp);
}

}  // namespace
}  // namespace corvel::image

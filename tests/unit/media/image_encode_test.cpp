/*
 * Tests the image writers: the size of the display copy and its PNG, the JPEG, PNG and WebP export
 * encoders, flattening transparency onto white, and how encoder and file system failures become
 * ErrorCodes. Exports go through reserve_export_paths and then write_export, which writes the
 * partial path and publishes it under the final name; export_to bundles the two steps. File system
 * faults are injected by installing an FsFaults through file_io::ScopedOps for the scope of a test
 * or case. Written files are read back with decode_image and the header helpers.
 */
#include <gtest/gtest.h>
#include <webp/decode.h>

#include "corvel/image.h"
#include "image_internal.h"
#include "support/fs_faults.h"
#include "support/image_files.h"
#include "support/pixels.h"

namespace corvel::image {
namespace {

using test::Bytes;
using test::FsFaults;
using test::TempDir;

Bytes solid(uint32_t w, uint32_t h, std::initializer_list<uint8_t> px) {
  Bytes out(size_t{w} * h * px.size());
  // Returns early on a zero width or height, since the first copy below needs room for one whole
  // pixel.
  if (out.empty()) return out;
  std::copy(px.begin(), px.end(), out.begin());
  // Doubling copies: large test pictures are filled in a few passes.
  for (size_t done = px.size(); done < out.size(); done *= 2) {
    // Each pass copies the filled prefix after itself, capped at the space left: for 3-byte pixels
    // in 15 bytes, done goes 3, 6, 12, and the last pass copies only 3 bytes.
    std::copy_n(out.begin(), std::min(done, out.size() - done), out.begin() + static_cast<long>(done));
  }
  return out;
}

struct Export {
  // The file size reported by write_export, or its error.
  Result<uint64_t> size;
  std::filesystem::path final_path;
};

Export export_to(const TempDir& dir, ImageFileFormat format, uint8_t quality, const Bytes& rgb,
                 const std::optional<Bytes>& alpha, uint32_t w, uint32_t h, bool white = false) {
  // Every call reserves the stem out, so repeated exports into one folder move on to out_2, out_3
  // and so on while the earlier files remain.
  auto paths = reserve_export_paths(dir.path(), "out", extension(format));
  EXPECT_TRUE(paths);
  Export e{{}, paths->final_path};
  e.size =
      write_export(e.final_path, paths->partial_path, format, quality, rgb, alpha_view(alpha), w, h, white);
  return e;
}

TEST(DisplayCopy, SizeTable) {
  struct Case {
    uint32_t w, h, dw, dh;
  };
  // The longer side is capped at 4096 and the other side scaled by the same factor and rounded to
  // nearest: 3000 x 9000 gives 3000 * 4096 / 9000 = 1365.3, so 1365, and 16384 x 6103 gives
  // 1525.75, so 1526. Sides within the cap are kept as they are, and 0 x 0 stays 0 x 0.
  for (const Case& c : {Case{8000, 6000, 4096, 3072}, Case{4096, 100, 4096, 100}, Case{5000, 1, 4096, 1},
                        Case{1, 5000, 1, 4096}, Case{4097, 4097, 4096, 4096}, Case{3000, 9000, 1365, 4096},
                        Case{16384, 6103, 4096, 1526}, Case{0, 0, 0, 0}}) {
    EXPECT_EQ(display_size(c.w, c.h), std::make_pair(c.dw, c.dh)) << c.w << " x " << c.h;
  }
}

TEST(DisplayCopy, LargeImageIsWrittenAt4096) {
  TempDir dir;
  const auto path = dir / "x-source.png";
  test::write_file(path, Bytes(1000, 7));  // an older display copy is replaced
  const Bytes rgb = solid(8000, 6000, {30, 60, 90});
  ASSERT_TRUE(write_display_png(path, rgb, std::nullopt, 8000, 6000));
  const auto header = test::png_header(test::read_file<Bytes>(path));
  EXPECT_EQ(header.width, 4096u);
  EXPECT_EQ(header.height, 3072u);
  // Without an alpha plane the PNG is written as plain RGB.
  EXPECT_EQ(header.color_type, PNG_COLOR_TYPE_RGB);
  const auto back = decode_image(test::read_file<Bytes>(path), ImageFileFormat::Png);
  ASSERT_TRUE(back) << back.error();
  // A flat colour must come through the downscale unchanged.
  EXPECT_EQ(back->rgb, solid(4096, 3072, {30, 60, 90}));
}

TEST(DisplayCopy, SmallImagesAndAlpha) {
  TempDir dir;
  // Unchanged below the cap, alpha kept as it is.
  Bytes alpha = test::noise_bytes(4096 * 2, 3);
  const Bytes rgb = test::noise_bytes(4096 * 2 * 3, 4);
  ASSERT_TRUE(write_display_png(dir / "a.png", rgb, alpha, 4096, 2));
  auto back = decode_image(test::read_file<Bytes>(dir / "a.png"), ImageFileFormat::Png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 4096u);
  EXPECT_EQ(back->rgb, rgb);
  // At 4096 wide no scaling happens, so both noise planes survive bit for bit.
  EXPECT_EQ(back->alpha, alpha);

  // Downscaled: a transparent left half and an opaque right half stay so; a flat half-transparent
  // plane stays half transparent.
  Bytes halves(5000 * 2);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 5000; ++x) halves[y * 5000 + x] = x < 2500 ? 0 : 255;
  ASSERT_TRUE(write_display_png(dir / "b.png", solid(5000, 2, {200, 100, 50}), halves, 5000, 2));
  back = decode_image(test::read_file<Bytes>(dir / "b.png"), ImageFileFormat::Png);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->width, 4096u);
  ASSERT_EQ(back->height, 2u);
  ASSERT_TRUE(back->alpha);
  // Samples far from the edge, which lies at x = 2500 in the source and near 2048 after scaling,
  // keep their fully transparent or fully opaque value.
  EXPECT_EQ((*back->alpha)[10], 0);
  EXPECT_EQ((*back->alpha)[4090], 255);
  ASSERT_TRUE(write_display_png(dir / "c.png", solid(5000, 3, {1, 2, 3}), Bytes(15000, 128), 5000, 3));
  back = decode_image(test::read_file<Bytes>(dir / "c.png"), ImageFileFormat::Png);
  ASSERT_TRUE(back && back->alpha);
  // A flat alpha of 128 stays within one step of 128 after resampling.
  for (const uint8_t a : *back->alpha) ASSERT_NEAR(a, 128, 1);
}

TEST(DisplayCopy, UnwritableTargetIsWriteDenied) {
  TempDir dir;
  FsFaults faults;
  faults.open_error = EACCES;
  // Every open in this scope fails with EACCES, which maps to WriteDenied.
  file_io::ScopedOps scope(faults);
  const auto r = write_display_png(dir / "x.png", solid(2, 2, {1, 2, 3}), std::nullopt, 2, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::WriteDenied);
}

TEST(ImageExport, JpegChromaSamplingFollowsQuality) {
  TempDir dir;
  const Bytes rgb = test::noise_bytes(32 * 16 * 3, 11);
  struct Case {
    uint8_t quality;
    int sampling;
  };
  // The header's sampling factors are 2 below quality 90 and 1 from 90 up, with 0 and 100
  // included.
  for (const Case& c : {Case{89, 2}, Case{90, 1}, Case{60, 2}, Case{100, 1}, Case{0, 2}}) {
    const Export e = export_to(dir, ImageFileFormat::Jpeg, c.quality, rgb, std::nullopt, 32, 16);
    ASSERT_TRUE(e.size) << e.size.error();
    const Bytes file = test::read_file<Bytes>(e.final_path);
    // The returned size equals the size of the published file.
    EXPECT_EQ(*e.size, file.size());
    const auto header = test::jpeg_header(file);
    EXPECT_EQ(header.width, 32u);
    EXPECT_EQ(header.components, 3);
    EXPECT_EQ(header.h_samp, c.sampling) << int(c.quality);
    EXPECT_EQ(header.v_samp, c.sampling) << int(c.quality);
  }
}

TEST(ImageExport, WhiteFlatteningTable) {
  struct Case {
    uint8_t alpha, colour, result;
  };
  // Each result is the colour laid over white, (colour * alpha + 255 * (255 - alpha)) / 255
  // rounded: alpha 64 over 200 gives (12800 + 48705) / 255 = 241.2, so 241, and alpha 0 gives
  // white whatever the colour.
  for (const Case& c : {Case{128, 0, 127}, Case{64, 200, 241}, Case{0, 0, 255}, Case{0, 17, 255},
                        Case{255, 0, 0}, Case{255, 200, 200}, Case{1, 0, 254}}) {
    Bytes rgb = {c.colour, c.colour, c.colour};
    detail::flatten_over_white(rgb, Bytes{c.alpha});
    EXPECT_EQ(rgb, Bytes(3, c.result)) << int(c.alpha) << " " << int(c.colour);
  }
}

TEST(ImageExport, JpegOfTransparentImage) {
  TempDir dir;
  const Bytes rgb = solid(16, 16, {0, 0, 0});
  const Bytes clear(16 * 16, 0);
  for (const bool white : {true, false}) {
    // The image is fully transparent black: with white set the JPEG shows white, and without it
    // the stored black shows, as JPEG keeps no alpha.
    const Export e = export_to(dir, ImageFileFormat::Jpeg, 95, rgb, clear, 16, 16, white);
    ASSERT_TRUE(e.size) << e.size.error();
    const auto back = decode_image(test::read_file<Bytes>(e.final_path), ImageFileFormat::Jpeg);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->has_alpha);
    EXPECT_NEAR(back->rgb[100], white ? 255 : 0, 1) << white;
  }
  // The flag means nothing to formats that keep their alpha.
  const Export png = export_to(dir, ImageFileFormat::Png, 90, rgb, clear, 16, 16, true);
  ASSERT_TRUE(png.size);
  const auto back = decode_image(test::read_file<Bytes>(png.final_path), ImageFileFormat::Png);
  ASSERT_TRUE(back && back->alpha);
  EXPECT_EQ(back->rgb, rgb);
}

TEST(ImageExport, PngAndWebpKeepAlpha) {
  TempDir dir;
  const Bytes rgb = test::noise_bytes(20 * 10 * 3, 5);
  Bytes alpha = test::noise_bytes(20 * 10, 6);
  const Export rgba_png = export_to(dir, ImageFileFormat::Png, 90, rgb, alpha, 20, 10);
  ASSERT_TRUE(rgba_png.size) << rgba_png.size.error();
  EXPECT_EQ(test::png_header(test::read_file<Bytes>(rgba_png.final_path)).color_type,
            PNG_COLOR_TYPE_RGB_ALPHA);
  auto back = decode_image(test::read_file<Bytes>(rgba_png.final_path), ImageFileFormat::Png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgb, rgb);
  EXPECT_EQ(back->alpha, alpha);

  const Export rgb_png = export_to(dir, ImageFileFormat::Png, 90, rgb, std::nullopt, 20, 10);
  ASSERT_TRUE(rgb_png.size);
  EXPECT_EQ(test::png_header(test::read_file<Bytes>(rgb_png.final_path)).color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(*rgb_png.size, std::filesystem::file_size(rgb_png.final_path));

  const Export webp = export_to(dir, ImageFileFormat::Webp, 80, rgb, alpha, 20, 10);
  ASSERT_TRUE(webp.size) << webp.size.error();
  const Bytes file = test::read_file<Bytes>(webp.final_path);
  EXPECT_EQ(*webp.size, file.size());
  WebPBitstreamFeatures features;
  ASSERT_EQ(WebPGetFeatures(file.data(), file.size(), &features), VP8_STATUS_OK);
  EXPECT_TRUE(features.has_alpha);
  EXPECT_EQ(features.format, 1);  // lossy
  EXPECT_EQ(webp.final_path, dir / "out.webp");
  // Publication removes the partial file and keeps the reserved name.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.webp.partial"));
}

TEST(ImageExport, WebpSizeLimit) {
  struct Case {
    uint32_t w, h;
    bool accepted;
  };
  for (const Case& c :
       {Case{16383, 16383, true}, Case{1, 1, true}, Case{16384, 10, false}, Case{10, 16384, false}}) {
    // Up to 16383 pixels per side is accepted; 16384 on either side is refused with its own
    // message but with the usual EncodeFailed action.
    const auto r = reject_webp_export(c.w, c.h);
    EXPECT_EQ(r.has_value(), c.accepted) << c.w << " x " << c.h;
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::EncodeFailed);
      EXPECT_EQ(r.error().message, "WebP supports up to 16383 px per side.");
      EXPECT_EQ(r.error().action, AppError::make(ErrorCode::EncodeFailed).action);
    }
  }
}

TEST(ImageExport, ExistingPartialFileIsLeftUntouched) {
  TempDir dir;
  const Bytes earlier = test::noise_bytes(777, 1);
  test::write_file(dir / "out.png.partial", earlier);
  std::filesystem::path final_path = dir / "out.png";
  // Set only if write_export takes charge of the partial file, through the callback passed last.
  bool owned = false;
  const auto r = write_export(final_path, dir / "out.png.partial", ImageFileFormat::Png, 90,
                              solid(4, 4, {1, 2, 3}), std::nullopt, 4, 4, false, [&] { owned = true; });
  ASSERT_FALSE(r);
  EXPECT_FALSE(owned) << "a partial file this export did not create was handed to its clean-up";
  EXPECT_EQ(r.error().code, ErrorCode::EncodeFailed);
  // A partial file already there is refused and kept byte for byte, and nothing is published.
  EXPECT_EQ(test::read_file<Bytes>(dir / "out.png.partial"), earlier);
  EXPECT_FALSE(std::filesystem::exists(final_path));
}

TEST(ImageExport, EncoderRefusalsAreEncodeFailed) {
  TempDir dir;
  struct Case {
    const char* what;
    ImageFileFormat format;
    uint8_t quality;
    Bytes rgb;
    uint32_t w, h;
  };
  const std::vector<Case> cases = {
      {"jpeg of zero width", ImageFileFormat::Jpeg, 90, {}, 0, 4},
      {"jpeg with a short plane", ImageFileFormat::Jpeg, 90, Bytes(10), 4, 4},
      {"png with a short plane", ImageFileFormat::Png, 90, Bytes(10), 4, 4},
      {"png of zero height", ImageFileFormat::Png, 90, {}, 4, 0},
      {"webp past 16383 px", ImageFileFormat::Webp, 90, Bytes(16384 * 3), 16384, 1},
      {"webp quality above 100", ImageFileFormat::Webp, 101, Bytes(48), 4, 4},
  };
  for (const Case& c : cases) {
    const Export e = export_to(dir, c.format, c.quality, c.rgb, std::nullopt, c.w, c.h);
    ASSERT_FALSE(e.size) << c.what;
    EXPECT_EQ(e.size.error().code, ErrorCode::EncodeFailed) << c.what;
    EXPECT_FALSE(std::filesystem::exists(e.final_path)) << c.what;
    // Clears any partial file a failed case left, so it cannot move the next case's reserved name
    // on.
    std::filesystem::remove(export_partial_path(e.final_path));
  }
}

TEST(ImageExport, FileSystemFailuresAreMapped) {
  const Bytes rgb = test::noise_bytes(96 * 96 * 3, 8);
  struct Case {
    const char* what;
    ImageFileFormat format;
    FsFaults faults;
    ErrorCode code;
  };
  // Builds an FsFaults with only the fields the given lambda sets, so each case names just the
  // fault it injects.
  const auto faults = [](auto set) {
    FsFaults f;
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"protected folder", ImageFileFormat::Png, faults([](FsFaults& f) { f.open_error = EACCES; }),
       ErrorCode::WriteDenied},
      {"full disk at sync (png)", ImageFileFormat::Png, faults([](FsFaults& f) { f.fsync_error = ENOSPC; }),
       ErrorCode::DiskFull},
      {"full disk at sync (jpeg)", ImageFileFormat::Jpeg, faults([](FsFaults& f) { f.fsync_error = ENOSPC; }),
       ErrorCode::DiskFull},
      {"device error at sync", ImageFileFormat::Webp, faults([](FsFaults& f) { f.fsync_error = EIO; }),
       ErrorCode::EncodeFailed},
      {"full disk while writing webp", ImageFileFormat::Webp,
       faults([](FsFaults& f) { f.write_error = ENOSPC; }), ErrorCode::DiskFull},
      // Inside the PNG and JPEG encoders too a full disk is a full disk (the user chooses another
      // folder), and any other write failure is the encoder's.
      {"full disk inside the png encoder", ImageFileFormat::Png,
       faults([](FsFaults& f) { f.write_error = ENOSPC; }), ErrorCode::DiskFull},
      {"full disk inside the jpeg encoder", ImageFileFormat::Jpeg,
       faults([](FsFaults& f) { f.write_error = ENOSPC; }), ErrorCode::DiskFull},
      {"device error inside the jpeg encoder", ImageFileFormat::Jpeg,
       faults([](FsFaults& f) { f.write_error = EIO; }), ErrorCode::EncodeFailed},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so names and leftovers from the previous case cannot
    // interfere.
    TempDir dir;
    FsFaults f = c.faults;
    file_io::ScopedOps scope(f);
    const Export e = export_to(dir, c.format, 90, rgb, std::nullopt, 96, 96);
    ASSERT_FALSE(e.size) << c.what;
    // ENOSPC maps to DiskFull and EACCES to WriteDenied wherever they occur; EIO, at sync or
    // inside an encoder, becomes EncodeFailed.
    EXPECT_EQ(e.size.error().code, c.code) << c.what;
    EXPECT_FALSE(std::filesystem::exists(e.final_path)) << c.what;
  }
}

// The JPEG encoder hands over whole 8192-byte blocks; the last, shorter one is written when the file
// is flushed, and a full disk there is reported as such.
TEST(ImageExport, FullDiskAtTheJpegTail) {
  TempDir dir;
  const Bytes rgb = test::noise_bytes(96 * 96 * 3, 8);
  const Export plain = export_to(dir, ImageFileFormat::Jpeg, 90, rgb, std::nullopt, 96, 96);
  ASSERT_TRUE(plain.size);
  // A size that is a whole number of blocks would leave no shorter final block to test.
  ASSERT_NE(*plain.size % 8192, 0u);
  FsFaults faults;
  faults.write_error = ENOSPC;
  // Writes succeed up to the last whole block and fail after it, so only the final flush meets
  // ENOSPC: for a file of 20,000 bytes this limit is 16,384.
  faults.write_error_after = *plain.size - *plain.size % 8192;
  file_io::ScopedOps scope(faults);
  const Export e = export_to(dir, ImageFileFormat::Jpeg, 90, rgb, std::nullopt, 96, 96);
  ASSERT_FALSE(e.size);
  EXPECT_EQ(e.size.error().code, ErrorCode::DiskFull);
}

}  // namespace
}  // namespace corvel::image

// The strength post-passes: noise level, unsharp mask, deblur blend, alpha resize and byte conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "corvel/tiling.h"
#include "support/pixels.h"

namespace corvel::tiling {
namespace {

using namespace options;
using test::noise_bytes;

// Denoise passes a noise level that grows with strength, Sharpen passes one fixed light level, and
// Deblur and Upscale pass none (nullopt); this is the sigma the tile run later receives.
TEST(StrengthTable, SigmaPerFeature) {
  struct Case {
    FeatureOptions options;
    std::optional<float> sigma;
  };
  const std::vector<Case> cases = {
      {Denoise{Strength::Light}, 15.0f / 255.0f},
      {Denoise{Strength::Medium}, 25.0f / 255.0f},
      {Denoise{Strength::Full}, 35.0f / 255.0f},
      // Sharpen denoises with the same light level at every strength.
      {Sharpen{Strength::Light}, 5.0f / 255.0f},
      {Sharpen{Strength::Medium}, 5.0f / 255.0f},
      {Sharpen{Strength::Full}, 5.0f / 255.0f},
      {Deblur{Strength::Full}, std::nullopt},
      {Upscale{Scale::Four}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tile_sigma(c.options), c.sigma) << c.options.debug();
  // 25 / 255 is about 0.0980392; this pins the level as a number on the 0..1 scale, not only as
  // equal to the same expression used in the table.
  EXPECT_NEAR(*tile_sigma(Denoise{Strength::Medium}), 0.0980392f, 1e-7f);
  // Exact equality with float literals means the amounts must come back as these constants.
  EXPECT_EQ(unsharp_amount(Strength::Light), 0.7f);
  EXPECT_EQ(unsharp_amount(Strength::Medium), 1.2f);
  EXPECT_EQ(unsharp_amount(Strength::Full), 1.8f);
}

// The expected values fit sigma = max(1, longer side / 2000) and radius = ceil(3 * sigma). For
// example, 2001 gives 1.0005 and radius 4, 4000 gives 2.0 and radius 6, and 16384 gives 8.192 and
// radius ceil(24.576) = 25.
TEST(UnsharpMask, KernelWidensWithTheLongerSide) {
  struct Case {
    uint32_t w, h;
    float sigma;
    int radius;
  };
  for (const Case& c : {Case{1, 1, 1.0f, 3}, Case{2000, 1500, 1.0f, 3}, Case{1500, 2001, 1.0005f, 4},
                        Case{4000, 3000, 2.0f, 6}, Case{100, 16384, 8.192f, 25}}) {
    const BlurKernel k = unsharp_kernel(c.w, c.h);
    EXPECT_FLOAT_EQ(k.sigma, c.sigma) << c.w << "x" << c.h;
    EXPECT_EQ(k.radius, c.radius) << c.w << "x" << c.h;
    // Each kernel has 2r + 1 taps that sum to 1. It is symmetric and peaks at the centre tap,
    // index r.
    ASSERT_EQ(k.weights.size(), size_t(2 * c.radius + 1));
    float sum = 0;
    for (float g : k.weights) sum += g;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_EQ(k.weights.front(), k.weights.back());
    EXPECT_EQ(std::ranges::max_element(k.weights) - k.weights.begin(), c.radius);
  }
}

// With d = original - blurred, a pixel changes only when |d| is at least 2. It then becomes
// original + amount * d, rounded away from zero and clamped to 0..255. For example, 250 against
// 200 at 1.8 gives 250 + 90 = 340, which clamps to 255.
TEST(UnsharpMask, ByteRule) {
  struct Case {
    uint8_t original;
    float blurred;
    float amount;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {100, 98.0f, 1.2f, 102},   // |d| = 2 exactly is sharpened: 100 + 2.4
      {100, 98.01f, 1.2f, 100},  // |d| = 1.99 is left alone
      {100, 101.5f, 1.8f, 100}, {100, 102.0f, 1.0f, 98}, {250, 200.0f, 1.8f, 255},  // 340, clamped
      {10, 40.0f, 1.8f, 0},                                                         // -44, clamped
      {100, 95.0f, 0.7f, 104},  // 103.5 rounds away from zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsharp_byte(c.original, c.blurred, c.amount), c.expected)
        << int(c.original) << " blurred " << c.blurred << " amount " << c.amount;
  }
}

// The blur taken literally: one float buffer for the whole horizontal pass, then the vertical pass.
std::vector<uint8_t> unsharp_reference(std::vector<uint8_t> img, uint32_t w, uint32_t h, float amount) {
  // Float sums depend on their order, so this reference fixes one: taps from -r to r, horizontal
  // pass first, then the vertical pass over the horizontal results. The rolling mask must
  // reproduce these bytes exactly.
  const BlurKernel k = unsharp_kernel(w, h);
  const int r = k.radius;
  std::vector<float> horiz(img.size());
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        for (int i = -r; i <= r; ++i)
          s += k.weights[i + r] * img[(y * w + std::clamp<int64_t>(x + i, 0, w - 1)) * 3 + c];
        horiz[(y * w + x) * 3 + c] = s;
      }
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float b = 0;
        for (int i = -r; i <= r; ++i)
          b += k.weights[i + r] * horiz[(std::clamp<int64_t>(y + i, 0, h - 1) * w + x) * 3 + c];
        // Writing the result back into img does not disturb later pixels, because the vertical
        // pass reads only from horiz.
        auto& o = img[(y * w + x) * 3 + c];
        o = unsharp_byte(o, b, amount);
      }
  return img;
}

// The mask keeps only a few blurred rows at a time; it must give exactly the whole-image blur, also when
// the image is shorter than the kernel and when the kernel is wider than 3 taps.
TEST(UnsharpMask, RollingRowsMatchTheWholeImageBlur) {
  struct Case {
    uint32_t w, h;
  };
  // 5 x 2 and 1 x 9 are smaller than the 7-tap kernel of sigma 1. 4100 x 9 gives sigma 2.05 and 3
  // x 4500 gives sigma 2.25; both have radius 7, so 15 taps.
  for (const Case& c : {Case{37, 23}, Case{5, 2}, Case{1, 9}, Case{4100, 9}, Case{3, 4500}}) {
    const auto img = noise_bytes(size_t{c.w} * c.h * 3, c.w + c.h);
    auto out = img;
    unsharp_mask(out, c.w, c.h, 1.8f);
    EXPECT_EQ(out, unsharp_reference(img, c.w, c.h, 1.8f)) << c.w << "x" << c.h;
    // Noise means the mask must actually change pixels, so the equality above cannot pass with
    // both sides doing nothing.
    EXPECT_NE(out, img) << c.w << "x" << c.h;
  }
}

TEST(UnsharpMask, FlatSinglePixelAndEmptyImagesAreUnchanged) {
  std::vector<uint8_t> grey(size_t{64} * 40 * 3, 128);
  unsharp_mask(grey, 64, 40, 1.8f);
  EXPECT_TRUE(std::ranges::all_of(grey, [](uint8_t b) { return b == 128; }));
  std::vector<uint8_t> one = {10, 200, 255};
  unsharp_mask(one, 1, 1, 1.8f);
  EXPECT_EQ(one, (std::vector<uint8_t>{10, 200, 255}));
  std::vector<uint8_t> none;
  // A zero width with an empty buffer must simply return.
  unsharp_mask(none, 0, 5, 1.8f);
  // A buffer shorter than the stated size is left alone rather than read past its end.
  std::vector<uint8_t> short_buf = noise_bytes(10);
  const auto before = short_buf;
  // 4 x 4 x 3 needs 48 bytes, but only 10 are present.
  unsharp_mask(short_buf, 4, 4, 1.8f);
  EXPECT_EQ(short_buf, before);
}

// An edge gains contrast: the dark side darkens and the bright side brightens.
TEST(UnsharpMask, SharpensAnEdge) {
  // Columns 0-5 hold 60 and columns 6-11 hold 180, so every row has its step between columns 5 and
  // 6.
  const uint32_t w = 12, h = 3;
  std::vector<uint8_t> img(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img[(y * w + x) * 3 + c] = x < 6 ? 60 : 180;
  unsharp_mask(img, w, h, 1.2f);
  // (w + 5) * 3 is the red byte of row 1, column 5, the dark pixel next to the step; the next
  // check is on its bright neighbour.
  EXPECT_LT(img[(w + 5) * 3], 60);
  EXPECT_GT(img[(w + 6) * 3], 180);
  // Twelve columns give a radius-3 kernel, so the taps of column 0 reach only column 3, and all of
  // them read 60.
  EXPECT_EQ(img[w * 3], 60);  // far from the edge nothing moves
}

// Deblur blends the model output into the source by strength. Light keeps 35 % of the change (100
// + 0.35 * 100 = 135), Medium keeps 65 % (165) and Full keeps all of it. At Light, 255 moving
// towards 0 lands on 165.75, which rounds to 166. The other features leave the output as it is.
TEST(ApplyStrength, BlendTable) {
  struct Case {
    FeatureOptions options;
    uint8_t source, output, expected;
  };
  const std::vector<Case> cases = {
      {Deblur{Strength::Light}, 100, 200, 135},  {Deblur{Strength::Medium}, 100, 200, 165},
      {Deblur{Strength::Full}, 100, 200, 200},   {Deblur{Strength::Light}, 255, 0, 166},  // 165.75
      {Deblur{Strength::Light}, 0, 255, 89},                                              // 89.25
      {Denoise{Strength::Light}, 100, 200, 200}, {Sharpen{Strength::Light}, 100, 200, 200},
      {Upscale{Scale::Two}, 100, 200, 200},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> src(3, c.source);
    std::vector<uint8_t> out(3, c.output);
    // The source and its size come first, then the output and its own size, which may differ.
    apply_strength(c.options, src, 1, 1, out, 1, 1);
    EXPECT_EQ(out, std::vector<uint8_t>(3, c.expected)) << c.options.debug() << " s=" << int(c.source);
  }
}

// The source is 2 x 1 and the output 3 x 2. Only the top-left 2 x 1 overlap is blended; every
// other pixel keeps 200.
TEST(ApplyStrength, BlendsOnlyTheCommonPart) {
  const std::vector<uint8_t> src(size_t{2} * 1 * 3, 100);
  std::vector<uint8_t> out(size_t{3} * 2 * 3, 200);
  apply_strength(Deblur{Strength::Light}, src, 2, 1, out, 3, 2);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x)
      EXPECT_EQ(out[(y * 3 + x) * 3], (y == 0 && x < 2) ? 135 : 200) << x << "," << y;
}

// A 3 x 2 plane resized to 12 x 8 yields 96 one-channel bytes. Equal sizes return the plane as it
// was, and an all-opaque plane stays exactly 255 after enlargement.
TEST(ResizePlane, SizesAndRefusal) {
  const auto plane = noise_bytes(6);
  EXPECT_EQ(resize_plane(plane, 3, 2, 12, 8).value().size(), 96u);
  EXPECT_EQ(resize_plane(plane, 3, 2, 3, 2).value(), plane);
  const std::vector<uint8_t> opaque(size_t{5} * 4, 255);
  const auto big = resize_plane(opaque, 5, 4, 20, 16).value();
  EXPECT_TRUE(std::ranges::all_of(big, [](uint8_t a) { return a == 255; }));
  // Six bytes cannot form a 4 x 2 single-channel plane, which needs 8, so the call fails with this
  // exact detail.
  const auto bad = resize_plane(plane, 4, 2, 8, 4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::Internal);
  EXPECT_EQ(bad.error().detail, "buffer length 6 does not match 4x2x1");
}

// quantize scales by 255 and clamps to 0..255; 0.5 gives 127.5, which becomes 128. NaN goes to 0
// and each infinity to its own end. The loop checks that every b / 255 comes back as b.
TEST(Quantize, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    uint8_t b;
  };
  for (const Case& c : {Case{-3.0f, 0}, Case{0.5f, 128}, Case{7.0f, 255}, Case{nan, 0}, Case{inf, 255},
                        Case{-inf, 0}, Case{1.0f, 255}, Case{0.0f, 0}}) {
    EXPECT_EQ(quantize(c.v), c.b) << c.v;
  }
  for (int b = 0; b < 256; ++b) EXPECT_EQ(quantize(static_cast<float>(b) / 255.0f), b);
}

// Tile cores are quantised many values at a time; every value must come out as `quantize` gives it,
// whatever its place in the row (rows of odd width leave a remainder).
TEST(Quantize, CoreExtractionGivesEachValueItsOwnByte) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The list targets rounding edges: each (b + 0.5) / 255, the float just below 0.5 / 255, -0.0, a
  // denormal and a tiny negative, alongside NaN and both infinities.
  std::vector<float> specials{nan, inf, -inf, -0.0f, 0.0f, 1.0f, -1e-30f, 1e-40f, 2.0f, 0.5f / 255.0f,
                              1.5f / 255.0f, 254.5f / 255.0f, std::nextafter(0.5f / 255.0f, 0.0f)};
  for (int b = 0; b < 256; ++b) specials.push_back((static_cast<float>(b) + 0.5f) / 255.0f);
  const uint32_t tile = 80, scale = 1, core = 37;  // core rows of 37 values: two blocks and a remainder
  // The model output is planar: three tile x tile planes, one per channel.
  std::vector<float> output(size_t{3} * tile * tile);
  std::mt19937 rng(5);
  for (size_t i = 0; i < output.size(); ++i) {
    // Channel 0 cycles through the specials. The other channels take random values in -0.8..1.799,
    // so clamping is exercised at both ends.
    output[i] = i % 3 == 0 ? specials[(i / 3) % specials.size()]
                           : static_cast<float>(static_cast<int>(rng() % 2600) - 800) / 1000.0f;
  }
  // The core is read from the planar output at scale 1 and comes back as interleaved RGB bytes,
  // core x core pixels of them.
  const auto bytes = extract_model_core(output, scale, tile, core, core);
  ASSERT_EQ(bytes.size(), size_t{3} * core * core);
  for (uint32_t y = 0; y < core; ++y) {
    for (uint32_t x = 0; x < core; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        // The core starts kMargin pixels into the tile on both axes. Planar index c * tile * tile
        // + row * tile + column corresponds to interleaved index (y * core + x) * 3 + c.
        const float v = output[size_t{c} * tile * tile + size_t{y + kMargin} * tile + x + kMargin];
        ASSERT_EQ(bytes[(size_t{y} * core + x) * 3 + c], quantize(v)) << v << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace corvel::tiling

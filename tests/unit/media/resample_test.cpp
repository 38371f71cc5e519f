#include "corvel/resample.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/pixels.h"

namespace corvel::resample {
namespace {

using test::noise_bytes;

std::vector<uint8_t> resize(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, uint32_t c, uint32_t nw,
                            uint32_t nh) {
  auto out = lanczos3(px, w, h, c, nw, nh);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or(std::vector<uint8_t>{});
}

TEST(Lanczos3, SameSizeReturnsTheSourceExactly) {
  for (uint32_t c : {1u, 3u, 4u}) {
    const auto px = noise_bytes(size_t{17} * 9 * c, c);
    EXPECT_EQ(resize(px, 17, 9, c, 17, 9), px) << c << " channels";
  }
}

TEST(Lanczos3, FlatImageStaysExactlyFlat) {
  struct Case {
    uint32_t w, h, c, nw, nh;
  };
  for (const Case& t : {Case{1, 1, 1, 4, 4}, Case{3, 2, 1, 12, 8}, Case{100, 37, 3, 13, 250},
                        Case{2048, 8, 3, 1024, 3}, Case{9, 9, 4, 1, 1}, Case{5, 7, 2, 64, 3}}) {
    for (uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{128}, uint8_t{255}}) {
      const std::vector<uint8_t> px(size_t{t.w} * t.h * t.c, v);
      const auto out = resize(px, t.w, t.h, t.c, t.nw, t.nh);
      ASSERT_EQ(out.size(), size_t{t.nw} * t.nh * t.c);
      EXPECT_TRUE(std::ranges::all_of(out, [&](uint8_t b) { return b == v; }))
          << t.w << "x" << t.h << " -> " << t.nw << "x" << t.nh << " value " << int(v);
    }
  }
}

// Interleaved channels are filtered independently: an RGB resize equals three plane resizes.
TEST(Lanczos3, ChannelsDoNotBleedIntoEachOther) {
  const uint32_t w = 23, h = 11, nw = 50, nh = 5;
  const auto rgb = noise_bytes(size_t{w} * h * 3, 7);
  const auto out = resize(rgb, w, h, 3, nw, nh);
  for (uint32_t c = 0; c < 3; ++c) {
    std::vector<uint8_t> plane(size_t{w} * h);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = rgb[i * 3 + c];
    const auto resized = resize(plane, w, h, 1, nw, nh);
    for (size_t i = 0; i < resized.size(); ++i) ASSERT_EQ(out[i * 3 + c], resized[i]) << "channel " << c;
  }
}

// A shrinking side widens the kernel: a lone bright pixel 3.5 source pixels from every output centre
// (outside the plain 3-pixel support) must still show in the 8x reduction.
TEST(Lanczos3, ReductionCountsEverySourceSample) {
  std::vector<uint8_t> line(64, 0);
  line[8] = 255;
  const auto out = resize(line, 64, 1, 1, 8, 1);
  EXPECT_GT(*std::ranges::max_element(out), 0);
}

// The filter is centred: a mirrored source gives the mirrored result (within one step of rounding).
TEST(Lanczos3, MirroredSourceGivesMirroredResult) {
  const uint32_t w = 31, h = 3, nw = 70;
  const auto px = noise_bytes(size_t{w} * h, 3);
  std::vector<uint8_t> flipped(px.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) flipped[y * w + x] = px[y * w + (w - 1 - x)];
  const auto a = resize(px, w, h, 1, nw, h);
  const auto b = resize(flipped, w, h, 1, nw, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < nw; ++x) ASSERT_LE(std::abs(a[y * nw + x] - b[y * nw + (nw - 1 - x)]), 1);
}

// Upscaling a smooth ramp stays close to the ramp itself (no shift by half a pixel, no scrambling).
TEST(Lanczos3, UpscaledRampFollowsTheRamp) {
  std::vector<uint8_t> ramp(64);
  for (uint32_t x = 0; x < 64; ++x) ramp[x] = static_cast<uint8_t>(x * 4);
  const auto out = resize(ramp, 64, 1, 1, 256, 1);
  // Output x covers source position (x + 0.5) / 4 - 0.5; away from the edges the ramp is linear.
  for (uint32_t x = 16; x < 240; ++x) {
    const double expected = ((x + 0.5) / 4.0 - 0.5) * 4.0;
    ASSERT_NEAR(out[x], expected, 1.0) << x;
  }
}

// A resize made a few output rows at a time, in any order and from either kind of source, gives
// exactly the rows of the whole resize: the display copy streams its rows this way.
TEST(Lanczos3, PartsMadeApartMatchTheWholeResize) {
  struct Case {
    uint32_t w, h, channels, new_w, new_h;
  };
  for (const Case c : {Case{301, 207, 3, 97, 64}, Case{90, 300, 2, 90, 71}, Case{120, 40, 1, 33, 40},
                       Case{50, 37, 4, 50, 37}, Case{40, 30, 3, 100, 77}}) {
    const auto px = noise_bytes(size_t{c.w} * c.h * c.channels, c.w + c.new_h);
    const auto whole = resize(px, c.w, c.h, c.channels, c.new_w, c.new_h);
    auto plan = Lanczos3Plan::make(c.w, c.h, c.channels, c.new_w, c.new_h);
    ASSERT_TRUE(plan);
    const size_t row = plan->row_bytes();
    ASSERT_EQ(whole.size(), row * c.new_h);
    const RowSource source = [&](uint32_t y, std::span<uint8_t> out) {
      std::copy_n(px.begin() + static_cast<ptrdiff_t>(size_t{y} * c.w * c.channels), out.size(), out.begin());
    };
    for (uint32_t part : {1u, 7u, 64u}) {
      std::vector<uint8_t> direct(whole.size()), made(whole.size());
      // Backwards, so that no part relies on the one made before it. Each part gets room for `part`
      // rows: the last one fills only the rows the image has left.
      for (uint32_t first = (c.new_h - 1) / part * part;; first -= part) {
        const size_t rows = std::min<size_t>(part, c.new_h - first);
        std::vector<uint8_t> room(part * row, 0xAB);
        ASSERT_TRUE(plan->rows(px, first, room));
        std::copy_n(room.begin(), rows * row, direct.begin() + static_cast<ptrdiff_t>(first * row));
        EXPECT_TRUE(std::all_of(room.begin() + static_cast<ptrdiff_t>(rows * row), room.end(),
                                [](uint8_t v) { return v == 0xAB; }));
        plan->rows(source, first, std::span(made).subspan(first * row, rows * row));
        if (first == 0) break;
      }
      EXPECT_EQ(direct, whole) << c.w << "x" << c.h << " in parts of " << part;
      EXPECT_EQ(made, whole) << c.w << "x" << c.h << " in parts of " << part;
    }
  }
}

TEST(Lanczos3, RefusesBadInput) {
  const std::vector<uint8_t> px(6);
  EXPECT_EQ(lanczos3(px, 3, 2, 1, 4, 4).value().size(), 16u);
  EXPECT_EQ(lanczos3(px, 3, 3, 1, 4, 4).error(), "buffer length 6 does not match 3x3x1");
  EXPECT_EQ(lanczos3(px, 0, 2, 1, 4, 4).error(), "source image has zero size");
  EXPECT_EQ(lanczos3(px, 3, 2, 1, 0, 4).error(), "target size is zero");
  EXPECT_EQ(lanczos3(px, 1, 1, 6, 4, 4).error(), "unsupported channel count 6");
}

}  // namespace
}  // namespace corvel::resample

// The tiled run over an in-process model: grid, windows, assembly, divergence, reduction, progress.
#include "corvel/tiling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "corvel/logging.h"
#include "support/pixels.h"
#include "support/tile_models.h"

namespace corvel::tiling {
namespace {

using namespace options;
using test::nn_planar;
using test::nn_rgb;
using test::noise_bytes;

// A single NaN in a model output is enough to make that tile count as diverged.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Ignores sigma and returns the planar tile enlarged by s with nearest neighbour, so s = 1 is an
// identity model.
TileRun nn_model(uint32_t tile, uint32_t s) {
  return [=](std::span<const float> in, std::optional<float>) -> Result<std::vector<float>> {
    return nn_planar(in, tile, tile, s);
  };
}

// Tiling that nothing watches: no cancel flag, and progress that always goes on.
RunControl go_on() { return RunControl{}; }

// The core is tile - 64, which is 448 for the default 512 tile, the core the grid table uses.
// model_id is the name the divergence warning reports.
TiledImage request(const FeatureOptions& options, uint32_t model_scale, const std::vector<uint8_t>& rgb,
                   uint32_t w, uint32_t h, uint32_t tile = 512) {
  TiledImage t;
  t.model_id = "denoise";
  t.model_scale = model_scale;
  t.tile = tile;
  t.core = tile - 64;
  t.options = options;
  t.rgb = rgb;
  t.width = w;
  t.height = h;
  return t;
}

// A failed run is recorded as a test failure and yields an empty image, so later comparisons fail
// instead of dereferencing an empty result.
ProcessedImage run_ok(const TileRun& run, const TiledImage& image) {
  auto out = process_tiles(run, image, go_on());
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  return std::move(*out);
}

// Collects the WARN lines written while it lives.
struct WarnLines {
  // Declared before capture, so it exists before capturing starts; since members are destroyed in
  // reverse order, it also outlives the capture.
  std::vector<std::string> lines;
  // The callback sees every log line and keeps only those containing the level tag " WARN ".
  logging::ScopedCapture capture{[this](const std::string& line) {
    if (line.find(" WARN ") != std::string::npos) lines.push_back(line);
  }};
};

// Grid holds the tile count, the columns and the rows. 4000 x 3000 over a 448 core is ceil(4000 /
// 448) = 9 by ceil(3000 / 448) = 7, which is 63 tiles. 70000 x 70000 with core 1 gives 4.9 billion
// tiles, beyond 32 bits. A core of 0 is refused.
TEST(TileGrid, Table) {
  struct Case {
    uint32_t w, h, core;
    Grid grid;
  };
  for (const Case& c :
       {Case{448, 448, 448, {1, 1, 1}}, Case{449, 448, 448, {2, 2, 1}}, Case{4000, 3000, 448, {63, 9, 7}},
        Case{1, 1, 448, {1, 1, 1}}, Case{896, 897, 448, {6, 2, 3}},
        Case{70000, 70000, 1, {4'900'000'000, 70000, 70000}}}) {
    EXPECT_EQ(grid(c.w, c.h, c.core).value(), c.grid) << c.w << "x" << c.h;
  }
  EXPECT_EQ(grid(10, 10, 0).error().code, ErrorCode::Internal);
}

// Mirroring reflects about the edge pixel without repeating it, with period 2(n - 1). So -1 maps
// to 1 and n maps to n - 2. For -150 in 100: -150 reflects to 150, then to 198 - 150 = 48. A
// one-pixel axis always gives 0.
TEST(TileWindow, MirrorTable) {
  struct Case {
    int64_t v;
    uint32_t n, expected;
  };
  for (const Case& c :
       {Case{-1, 5, 1}, Case{-2, 5, 2}, Case{5, 5, 3}, Case{4, 5, 4}, Case{8, 5, 0}, Case{-32, 2, 0},
        Case{-31, 2, 1}, Case{0, 1, 0}, Case{-7, 1, 0}, Case{-150, 100, 48}, Case{250, 100, 52}}) {
    EXPECT_EQ(mirror(c.v, c.n), c.expected) << c.v << " in " << c.n;
  }
}

// A 1 x 1 image fills the whole 512 window with its single pixel, each byte divided by 255 (255
// gives 1.0, 51 gives 0.2).
TEST(TileWindow, SmallImagesFillTheWindowByReflection) {
  const uint32_t T = 512;
  std::vector<float> input(size_t{3} * T * T);
  const std::vector<uint8_t> one = {255, 51, 0};
  fill_tile_input(input, one, 1, 1, T, 0, 0);
  EXPECT_TRUE(std::all_of(input.begin(), input.begin() + T * T, [](float v) { return v == 1.0f; }));
  EXPECT_TRUE(
      std::all_of(input.begin() + T * T, input.begin() + 2 * T * T, [](float v) { return v == 0.2f; }));
  // 2 x 2: red 0, 10 / 20, 30; tile column j holds source column 0 for even j, 1 for odd j.
  const std::vector<uint8_t> four = {0, 0, 0, 10, 0, 0, 20, 0, 0, 30, 0, 0};
  fill_tile_input(input, four, 2, 2, T, 0, 0);
  for (uint32_t i : {0u, 1u, 32u, 33u, 511u})
    for (uint32_t j : {0u, 1u, 32u, 33u, 510u, 511u}) {
      // Rows follow the same parity rule as columns, so the expected red byte is chosen by i % 2
      // and j % 2.
      const uint8_t expected = four[((i % 2) * 2 + (j % 2)) * 3];
      EXPECT_EQ(input[size_t{i} * T + j], expected / 255.0f) << i << "," << j;
    }
}

// Any fault in margins, core offsets, strides or tile order shows as a byte difference to a plain
// nearest-neighbour upscale; an identity model must give the source back exactly. (The ONNX stand-ins
// repeat this for 2x and 4x through the engine.)
class NearestNeighbourTiles : public ::testing::TestWithParam<uint32_t> {};

// k = 1 runs Denoise with an identity model. 449 x 448 is one pixel past a single core and forces
// a second column; 1000 x 700 needs a 3 x 2 grid.
TEST_P(NearestNeighbourTiles, MatchTheReferenceByteForByte) {
  const uint32_t k = GetParam();
  const FeatureOptions opts =
      k == 1 ? FeatureOptions{Denoise{}} : FeatureOptions{Upscale{k == 2 ? Scale::Two : Scale::Four}};
  struct Size {
    uint32_t w, h;
  };
  for (const Size& sz : {Size{1, 1}, Size{2, 2}, Size{448, 448}, Size{449, 448}, Size{1000, 700}}) {
    const auto rgb = noise_bytes(size_t{sz.w} * sz.h * 3, sz.w * 7 + sz.h);
    const auto out = run_ok(nn_model(512, k), request(opts, k, rgb, sz.w, sz.h));
    EXPECT_TRUE(out.rgb == nn_rgb(rgb, sz.w, sz.h, k)) << sz.w << "x" << sz.h << " x" << k;
    // No alpha was supplied, so none may appear in the result.
    EXPECT_FALSE(out.alpha.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, NearestNeighbourTiles, ::testing::Values(1u, 2u));

// An 80 px tile leaves a 16 px core, so 301 x 190 needs 19 x 12 = 228 tiles, with partial cores
// along the right and bottom edges.
TEST(TiledRun, SmallTilesAssembleManyCores) {
  const uint32_t w = 301, h = 190;
  const auto rgb = noise_bytes(size_t{w} * h * 3, 5);
  const auto out = run_ok(nn_model(80, 2), request(Upscale{Scale::Two}, 2, rgb, w, h, 80));
  EXPECT_TRUE(out.rgb == nn_rgb(rgb, w, h, 2));
}

TEST(Divergence, Table) {
  const size_t n512 = size_t{3} * 512 * 512;  // 786,432
  const std::vector<float> grey(n512, 0.5f);
  auto with = [&](size_t count, float v) {
    auto out = grey;
    std::fill_n(out.begin(), count, v);
    return out;
  };
  // One percent of 786,432 is 7,864.32, so 7,864 values outside -0.1..1.1 are tolerated but 7,865
  // are not.
  EXPECT_FALSE(output_diverged(grey, grey));
  EXPECT_FALSE(output_diverged(with(7864, 1.2f), grey));  // exactly 1 % out of range is accepted
  EXPECT_TRUE(output_diverged(with(7865, 1.2f), grey));
  EXPECT_TRUE(output_diverged(with(7865, -0.2f), grey));
  EXPECT_FALSE(output_diverged(with(20000, 1.1f), grey));  // the bounds themselves are in range
  EXPECT_FALSE(output_diverged(with(20000, -0.1f), grey));
  EXPECT_TRUE(output_diverged(with(1, kNaN), grey));
  EXPECT_TRUE(output_diverged(with(1, std::numeric_limits<float>::infinity()), grey));
  // An output one value shorter or longer than the input counts as diverged, whatever its values.
  EXPECT_TRUE(output_diverged(std::vector<float>(n512 - 1, 0.5f), grey));
  EXPECT_TRUE(output_diverged(std::vector<float>(n512 + 1, 0.5f), grey));
  // Mean difference: with an 80 px tile (n = 19,200), 5,760 differences of 0.5 are a mean of exactly 0.15.
  const size_t n80 = size_t{3} * 80 * 80;
  const std::vector<float> black(n80, 0.0f);
  std::vector<float> out(n80, 0.0f);
  std::fill_n(out.begin(), 5760, 0.5f);
  EXPECT_FALSE(output_diverged(out, black));
  // One more 0.5 raises the mean to 2,880.5 / 19,200, just above 0.15, so the output is rejected.
  out[5760] = 0.5f;
  EXPECT_TRUE(output_diverged(out, black));
  // Two empty outputs do not count as diverged.
  EXPECT_FALSE(output_diverged(std::vector<float>{}, std::vector<float>{}));
}

// One tile of a 3 x 2 grid goes wrong: it keeps its source pixels, the others keep the model's work, and
// one warning names the model, row and column.
TEST(Divergence, DivergedTileKeepsTheSourceAndWarnsOnce) {
  // With a 448 core, 900 / 448 rounds up to 3 columns and 500 / 448 to 2 rows. Pixels with x from
  // 896 and y from 448 belong to the last column and the last row.
  const uint32_t w = 900, h = 500;  // 3 columns, 2 rows
  const auto rgb = noise_bytes(size_t{w} * h * 3, 11);
  int calls = 0;
  // Every tile is brightened by 0.04 so that accepted tiles differ from the source. Tiles run row
  // by row, so the sixth call is row 1, column 2.
  const TileRun brighten_but_one = [&](std::span<const float> in,
                                       std::optional<float>) -> Result<std::vector<float>> {
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] + 0.04f;
    if (calls++ == 5) out[12345] = kNaN;  // tile row 1, column 2
    return out;
  };
  WarnLines warns;
  const auto out = run_ok(brighten_but_one, request(Denoise{}, 1, rgb, w, h));
  ASSERT_EQ(warns.lines.size(), 1u);
  EXPECT_NE(
      warns.lines[0].find("model output diverged; keeping source tile model_id=\"denoise\" row=1 col=2"),
      std::string::npos)
      << warns.lines[0];
  // Sample points sit on both sides of the core boundaries at 448 and 896, so a shifted fall-back
  // region would show.
  for (uint32_t y : {0u, 447u, 448u, 499u})
    for (uint32_t x : {0u, 895u, 896u, 899u}) {
      const size_t i = (size_t{y} * w + x) * 3;
      const bool kept = y >= 448 && x >= 896;
      // An accepted pixel is the source value over 255 plus 0.04, re-quantised; the kept tile must
      // hold the exact source bytes.
      EXPECT_EQ(out.rgb[i], kept ? rgb[i] : quantize(rgb[i] / 255.0f + 0.04f)) << x << "," << y;
    }
}

// A 100 x 80 image is a single tile, so every spoil must return the whole source and warn exactly
// once. Full Deblur takes the output without blending, so none of the model's change could survive
// through the blend.
TEST(Divergence, EveryKindOfBadOutputKeepsTheSource) {
  const uint32_t w = 100, h = 80;
  const auto rgb = noise_bytes(size_t{w} * h * 3, 12);
  struct Case {
    std::string name;
    std::function<void(std::vector<float>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"nan", [](auto& v) { v[7] = kNaN; }},
      {"infinity", [](auto& v) { v.back() = -std::numeric_limits<float>::infinity(); }},
      {"too short", [](auto& v) { v.pop_back(); }},
      {"too long", [](auto& v) { v.push_back(0.5f); }},
      {"out of range", [](auto& v) { std::fill_n(v.begin(), v.size() / 100 + 1, 2.0f); }},
      {"mean difference",
       [](auto& v) {
         // Inverting around 0.5 keeps every value inside the range while pushing the mean
         // difference from the input far above 0.15.
         for (auto& x : v) x = x > 0.5f ? 0.0f : 1.0f;
       }},
  };
  for (const auto& c : cases) {
    const TileRun spoilt = [&](std::span<const float> in,
                               std::optional<float>) -> Result<std::vector<float>> {
      std::vector<float> out(in.begin(), in.end());
      // Clamping at 1 keeps the change inside the accepted range, so only the spoil makes the tile
      // diverge.
      for (auto& x : out) x = std::min(x + 0.02f, 1.0f);  // a visible change the fall-back must undo
      c.spoil(out);
      return out;
    };
    WarnLines warns;
    const auto out = run_ok(spoilt, request(Deblur{Strength::Full}, 1, rgb, w, h));
    EXPECT_TRUE(out.rgb == rgb) << c.name;
    EXPECT_EQ(warns.lines.size(), 1u) << c.name;
  }
}

// 4000 x 3000 is the 63-tile grid from the table. Progress must be called once after each tile,
// with the running count 1, 2, ..., 63.
TEST(TiledRun, ProgressCountsEveryTileInOrder) {
  const uint32_t w = 4000, h = 3000;
  const std::vector<uint8_t> rgb(size_t{w} * h * 3, 90);
  std::vector<uint64_t> seen;
  const RunControl record{.progress = [&](uint64_t done) -> JobResult<> {
    seen.push_back(done);
    return {};
  }};
  ASSERT_TRUE(process_tiles(nn_model(512, 1), request(Denoise{}, 1, rgb, w, h), record).has_value());
  ASSERT_EQ(seen.size(), 63u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

// 2000 x 1000 gives 5 columns by 3 rows. runs stopping at 5 shows that progress for tile 5 is
// called after its run, and that its failure keeps tile 6 from starting.
TEST(TiledRun, ProgressFailureStopsTheLoop) {
  const uint32_t w = 2000, h = 1000;  // 15 tiles
  const std::vector<uint8_t> rgb(size_t{w} * h * 3, 90);
  int runs = 0;
  const TileRun counting = [&](std::span<const float> in,
                               std::optional<float>) -> Result<std::vector<float>> {
    ++runs;
    return std::vector<float>(in.begin(), in.end());
  };
  const RunControl cancel_at_5{.progress = [](uint64_t done) -> JobResult<> {
    if (done == 5) return job_cancelled();
    return {};
  }};
  const auto out = process_tiles(counting, request(Denoise{}, 1, rgb, w, h), cancel_at_5);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_cancelled());
  EXPECT_EQ(runs, 5);
}

// The same model failure comes back as InferenceFailed while the flag is clear, and as a
// cancellation once the flag is set.
TEST(TiledRun, FailedRunIsCancelledOnlyWhenTheFlagIsSet) {
  const std::vector<uint8_t> rgb(size_t{3} * 20 * 20, 1);
  const TileRun failing = [](std::span<const float>, std::optional<float>) -> Result<std::vector<float>> {
    return fail(AppError::make(ErrorCode::InferenceFailed));
  };
  std::atomic<bool> flag{false};
  const auto failed = process_tiles(failing, request(Denoise{}, 1, rgb, 20, 20), RunControl{.cancel = &flag});
  ASSERT_FALSE(failed.has_value());
  ASSERT_FALSE(failed.error().is_cancelled());
  EXPECT_EQ(failed.error().error->code, ErrorCode::InferenceFailed);
  flag = true;
  const auto cancelled =
      process_tiles(failing, request(Denoise{}, 1, rgb, 20, 20), RunControl{.cancel = &flag});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

// A 4 x 4 image is one tile, so the spy sees exactly one sigma: the one tile_sigma gives for the
// feature.
TEST(TiledRun, SigmaFollowsTheFeature) {
  const std::vector<uint8_t> rgb(size_t{3} * 4 * 4, 1);
  struct Case {
    FeatureOptions options;
    std::optional<float> sigma;
  };
  for (const Case& c :
       {Case{Denoise{Strength::Medium}, 25.0f / 255.0f}, Case{Sharpen{Strength::Full}, 5.0f / 255.0f},
        Case{Deblur{Strength::Light}, std::nullopt}}) {
    std::vector<std::optional<float>> seen;
    const TileRun spy = [&](std::span<const float> in,
                            std::optional<float> sigma) -> Result<std::vector<float>> {
      seen.push_back(sigma);
      return std::vector<float>(in.begin(), in.end());
    };
    run_ok(spy, request(c.options, 1, rgb, 4, 4));
    EXPECT_EQ(seen, std::vector<std::optional<float>>{c.sigma}) << c.options.debug();
  }
}

// Sharpen and Deblur apply their post-pass to the assembled image, with the strength's amount.
TEST(TiledRun, PostPassesFollowTheLastTile) {
  const uint32_t w = 500, h = 60;
  const auto rgb = noise_bytes(size_t{w} * h * 3, 21);
  const TileRun brighten = [](std::span<const float> in, std::optional<float>) -> Result<std::vector<float>> {
    std::vector<float> out(in.begin(), in.end());
    for (auto& v : out) v += 0.1f;
    return out;
  };
  // With an identity model, Sharpen Light must equal the unsharp mask at amount 0.7 applied to the
  // source.
  auto sharpened = rgb;
  unsharp_mask(sharpened, w, h, 0.7f);
  EXPECT_TRUE(run_ok(nn_model(512, 1), request(Sharpen{Strength::Light}, 1, rgb, w, h)).rgb == sharpened);

  // The Full Deblur result must differ from the source, so that blending it at Medium has
  // something to mix.
  auto full = run_ok(brighten, request(Deblur{Strength::Full}, 1, rgb, w, h)).rgb;
  EXPECT_FALSE(full == rgb);
  // Blending the Full result in place with Medium's weight reproduces what the Medium run must
  // produce on its own.
  apply_strength(Deblur{Strength::Medium}, rgb, w, h, full, w, h);
  EXPECT_TRUE(run_ok(brighten, request(Deblur{Strength::Medium}, 1, rgb, w, h)).rgb == full);
}

// At scale 1 the alpha plane passes through unchanged. At 2x and 4x it must equal resize_plane to
// k times each side.
TEST(TiledRun, AlphaIsCopiedAtOneTimesAndResizedWhenUpscaled) {
  const uint32_t w = 30, h = 20;
  const auto rgb = noise_bytes(size_t{w} * h * 3, 31);
  const auto alpha = noise_bytes(size_t{w} * h, 32);
  auto with_alpha = [&](const FeatureOptions& o, uint32_t s) {
    auto r = request(o, s, rgb, w, h);
    r.alpha = alpha;
    return r;
  };
  EXPECT_EQ(run_ok(nn_model(512, 1), with_alpha(Denoise{}, 1)).alpha, alpha);
  for (uint32_t k : {2u, 4u}) {
    const auto out = run_ok(nn_model(512, k), with_alpha(Upscale{k == 2 ? Scale::Two : Scale::Four}, k));
    EXPECT_EQ(out.alpha, resize_plane(alpha, w, h, k * w, k * h).value()) << k;
  }
}

// Each request must be refused with Internal before any tile runs. A 64 tile leaves a core of 0,
// and the model scale must match the requested factor. 10 x 11 needs 330 bytes but 300 are given,
// and a 460 core is larger than the tile - 64 = 448 used elsewhere.
TEST(TiledRun, RefusesRequestsItCannotServeSafely) {
  const auto rgb = noise_bytes(size_t{3} * 10 * 10);
  struct Case {
    std::string name;
    TiledImage image;
  };
  std::vector<Case> cases = {
      {"tile edge 64", request(Denoise{}, 1, rgb, 10, 10, 64)},
      {"model scale 2 for 4x", request(Upscale{Scale::Four}, 2, rgb, 10, 10)},
      {"model scale 1 for 2x", request(Upscale{Scale::Two}, 1, rgb, 10, 10)},
      {"short image", request(Denoise{}, 1, rgb, 10, 11)},
  };
  cases.push_back({"core off the margins", request(Denoise{}, 1, rgb, 10, 10)});
  cases.back().image.core = 460;
  for (const auto& c : cases) {
    int runs = 0;
    const TileRun spy = [&](std::span<const float> in, std::optional<float>) -> Result<std::vector<float>> {
      ++runs;
      return std::vector<float>(in.begin(), in.end());
    };
    const auto out = process_tiles(spy, c.image, go_on());
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().error->code, ErrorCode::Internal) << c.name;
    EXPECT_EQ(runs, 0) << c.name;
  }
  // An upscale model's output that is too short is never read past its end.
  const auto short_out = process_tiles(
      [](std::span<const float> in, std::optional<float>) -> Result<std::vector<float>> {
        // A 2x model should return four times the input length; one value fewer must be refused as
        // Internal.
        return std::vector<float>(in.size() * 4 - 1, 0.5f);
      },
      request(Upscale{Scale::Two}, 2, rgb, 10, 10), go_on());
  ASSERT_FALSE(short_out.has_value());
  EXPECT_EQ(short_out.error().error->code, ErrorCode::Internal);
}

// ---- Whole frame ----

// Records what the whole-frame model was given and answers a nearest-neighbour upscale, optionally
// with a few values added or removed.
struct FrameSpy {
  // The factor of the nearest-neighbour answer; the default of 2 matches the scale most tests
  // pass.
  uint32_t scale = 2;
  // The number of values added to (positive) or removed from (negative) the answer's length.
  int64_t extra = 0;
  int calls = 0;
  uint32_t width = 0, height = 0;
  std::vector<float> input;
  FrameRun run() {
    return [this](uint32_t w, uint32_t h, std::span<const float> in) -> Result<std::vector<float>> {
      ++calls;
      width = w;
      height = h;
      input.assign(in.begin(), in.end());
      auto out = nn_planar(in, w, h, scale);
      // The size goes through int64, so a negative extra shrinks the vector instead of wrapping
      // around.
      out.resize(static_cast<size_t>(static_cast<int64_t>(out.size()) + extra));
      return out;
    };
  }
};

// The frame grows by 32 pixels per axis before the single run, 1920 to 1952 and 1080 to 1112. The
// enlarged border is then cropped, so the result equals the plain 2x nearest-neighbour image.
TEST(WholeFrame, FullHdFrameRunsOncePaddedAndCropsTheBorder) {
  const uint32_t w = 1920, h = 1080;
  const auto rgb = noise_bytes(size_t{w} * h * 3, 41);
  FrameSpy spy;
  const auto out = process_whole_frame(spy.run(), 2, rgb, w, h, RunControl{});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(spy.calls, 1);
  EXPECT_EQ(spy.width, 1952u);
  EXPECT_EQ(spy.height, 1112u);
  EXPECT_TRUE(*out == nn_rgb(rgb, w, h, 2));
}

TEST(WholeFrame, OutputOfAnyOtherLengthIsRefused) {
  const auto rgb = noise_bytes(size_t{3} * 64 * 36, 42);
  // One value too few, one too many and 576 too few are all refused with the same detail.
  for (int64_t extra : {-1, 1, -3 * 2 * 96}) {
    FrameSpy spy;
    spy.extra = extra;
    const auto out = process_whole_frame(spy.run(), 2, rgb, 64, 36, RunControl{});
    ASSERT_FALSE(out.has_value()) << extra;
    ASSERT_FALSE(out.error().is_cancelled());
    EXPECT_EQ(out.error().error->code, ErrorCode::Internal);
    EXPECT_EQ(out.error().error->detail, "model output size mismatch") << extra;
  }
}

// One pixel grows to 33 x 33 before the run, and every red value in that padded input is the
// pixel's red over 255. The 2x answer is cropped to a 2 x 2 copy of the pixel.
TEST(WholeFrame, TinyFramesAreMirroredIntoTheBorder) {
  FrameSpy one;
  const std::vector<uint8_t> pixel = {9, 99, 199};
  const auto out = process_whole_frame(one.run(), 2, pixel, 1, 1, RunControl{});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<uint8_t>{9, 99, 199, 9, 99, 199, 9, 99, 199, 9, 99, 199}));
  EXPECT_EQ(one.width, 33u);
  EXPECT_EQ(one.height, 33u);
  EXPECT_TRUE(
      std::all_of(one.input.begin(), one.input.begin() + 33 * 33, [](float v) { return v == 9 / 255.0f; }));

  // 2 x 2, red 0, 10 / 20, 30: padded column j holds source column j mod 2, and rows likewise.
  FrameSpy four;
  // At scale 1 the answer is the padded input itself, so the cropped result must be the source
  // exactly; a 2 x 2 frame pads to 34 x 34.
  four.scale = 1;
  const std::vector<uint8_t> rgb = {0, 0, 0, 10, 0, 0, 20, 0, 0, 30, 0, 0};
  ASSERT_TRUE(process_whole_frame(four.run(), 1, rgb, 2, 2, RunControl{}).value() == rgb);
  for (uint32_t i = 0; i < 34; ++i)
    for (uint32_t j = 0; j < 34; ++j)
      ASSERT_EQ(four.input[i * 34 + j], rgb[((i % 2) * 2 + j % 2) * 3] / 255.0f) << i << "," << j;
}

// GpuMemory passes through while the flag is clear. A 48-byte buffer for 4 x 5 (60 needed) and an
// empty 0 x 0 frame are refused before the model is called, as the zero call count confirms.
TEST(WholeFrame, FailedRunIsCancelledOnlyWhenTheFlagIsSet) {
  const std::vector<uint8_t> rgb(3 * 4 * 4, 7);
  const FrameRun failing = [](uint32_t, uint32_t, std::span<const float>) -> Result<std::vector<float>> {
    return fail(AppError::make(ErrorCode::GpuMemory));
  };
  std::atomic<bool> flag{false};
  const auto failed = process_whole_frame(failing, 2, rgb, 4, 4, RunControl{.cancel = &flag});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error->code, ErrorCode::GpuMemory);
  flag = true;
  EXPECT_TRUE(process_whole_frame(failing, 2, rgb, 4, 4, RunControl{.cancel = &flag}).error().is_cancelled());
  FrameSpy spy;
  EXPECT_EQ(process_whole_frame(spy.run(), 2, rgb, 4, 5, RunControl{}).error().error->code,
            ErrorCode::Internal);
  EXPECT_EQ(process_whole_frame(spy.run(), 2, {}, 0, 0, RunControl{}).error().error->code,
            ErrorCode::Internal);
  EXPECT_EQ(spy.calls, 0);
}

}  // namespace
}  // namespace corvel::tiling

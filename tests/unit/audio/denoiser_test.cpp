// The speech denoiser: its tables (window, bands, smoothing, layouts), the engine with stand-in model
// sets whose effect is known exactly, the configuration it refuses, and strength and long input.
#include "corvel/denoiser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <thread>
#include <variant>

#include "support/denoiser_models.h"

namespace corvel::audio_dfn {
namespace {

using test::DenoiserSet;
using test::kDenoiserConfig;
using test::write_denoiser_archive;

// A slow envelope times a faster sine, plus Gaussian noise with a standard deviation of 0.2. The
// seeded mt19937 gives the same samples for the same seed.
std::vector<float> speech_like(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = 0.3f * std::sin(static_cast<float>(i) * 0.013f) * std::sin(static_cast<float>(i) * 0.0007f) +
           noise(rng);
  }
  return x;
}

// Errors without a detail compare as empty text.
std::string detail(const AppError& e) { return e.detail.value_or(""); }

// Only the first occurrence is replaced. from must occur: find would return npos, and replace
// would then throw std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// ----- tables -----

TEST(DenoiserTables, WindowIsSymmetricAndPowerComplementary) {
  // Checked for both FFT sizes: each half of the window overlap-adds in power to one, the window
  // is symmetric, near zero at its start and near one at its centre.
  for (uint64_t fft : {960u, 512u}) {
    const std::vector<float> w = vorbis_window(fft);
    ASSERT_EQ(w.size(), fft);
    for (uint64_t i = 0; i < fft / 2; ++i) {
      // Halves of the window overlap-add to exactly one in power: the analysis-synthesis chain is flat.
      ASSERT_NEAR(w[i] * w[i] + w[i + fft / 2] * w[i + fft / 2], 1.0f, 1e-6f) << fft << " " << i;
      ASSERT_NEAR(w[i], w[fft - 1 - i], 1e-7f) << fft << " " << i;
    }
    EXPECT_LT(w[0], 1e-4f);
    EXPECT_GT(w[fft / 2], 0.99999f);
  }
}

// The widths must cover every bin exactly once: the 32 widths for a 960-point FFT sum to 481, the
// 24 for 512 points to 257, and the 8-band case again to 481.
TEST(DenoiserTables, ErbBandWidthsFollowTheBandLayout) {
  struct Case {
    uint64_t sr, fft, nb_erb, min_freqs;
    std::vector<uint64_t> widths;
  };
  const Case cases[] = {
      {48000, 960, 32, 2, {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                           7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67}},
      {16000, 512, 24, 1, {1, 2, 1, 2, 2, 3, 2, 4, 4, 4, 6, 6, 7, 8, 9, 11, 13, 15, 18, 20, 23, 27, 31, 38}},
      {48000, 960, 8, 2, {4, 6, 12, 21, 37, 66, 120, 215}},
  };
  for (const Case& c : cases) {
    const auto widths = erb_band_widths(c.sr, c.fft, c.nb_erb, c.min_freqs);
    ASSERT_TRUE(widths.has_value()) << widths.error();
    EXPECT_EQ(*widths, c.widths) << c.sr << "/" << c.fft << "/" << c.nb_erb;
  }
  // Bands of at least 40 bins each cannot share 481 bins among 32 bands.
  const auto crowded = erb_band_widths(48000, 960, 32, 40);
  ASSERT_FALSE(crowded.has_value());
  EXPECT_EQ(detail(crowded.error()), "bad nb_erb");
}

// The a0 values in the comments match exp(-hop / (sr × tau)). For example 480 / (48,000 × 0.01) =
// 1 gives e^-1. Zero, negative, infinite, NaN and very large tau are all refused; with tau = 1e30
// the exponent is so small that a0 is 1.
TEST(DenoiserTables, NormAlphaRoundsToTheFewestDecimalsBelowOne) {
  EXPECT_EQ(norm_alpha(480, 48000, 1.0f), Result<float>(0.99f));    // a0 = 0.99005
  EXPECT_EQ(norm_alpha(48, 48000, 2.5f), Result<float>(0.9996f));   // a0 = 0.9996001
  EXPECT_EQ(norm_alpha(480, 48000, 0.01f), Result<float>(0.368f));  // a0 = e^-1
  // Time constants whose smoothing factor never rounds below one used to hang the load.
  for (float tau : {0.0f, -1.0f, INFINITY, -INFINITY, NAN, 1e30f}) {
    const auto alpha = norm_alpha(480, 48000, tau);
    ASSERT_FALSE(alpha.has_value()) << tau;
    EXPECT_EQ(detail(alpha.error()), "bad norm_tau") << tau;
  }
}

// Each case changes one field of a configuration that passes, and the check must refuse it as
// Internal with that field's detail. Both zero and too-large values are covered where both are
// listed.
TEST(DenoiserTables, ConfigurationsThatWouldOverrunBuffersAreRefused) {
  const DfConfig good = parse_df_config_full(kDenoiserConfig).value();
  EXPECT_TRUE(check_df_config(good).has_value());
  struct Case {
    void (*change)(DfConfig&);
    std::string detail;
  };
  const Case cases[] = {
      {[](DfConfig& c) { c.hop_size = 0; }, "bad hop_size"},
      {[](DfConfig& c) { c.hop_size = 481; }, "bad hop_size"},
      {[](DfConfig& c) { c.hop_size = 2000; }, "bad hop_size"},
      {[](DfConfig& c) { c.fft_size = 0; }, "bad fft_size"},
      {[](DfConfig& c) { c.nb_erb = 1; }, "bad nb_erb"},
      {[](DfConfig& c) { c.nb_erb = 482; }, "bad nb_erb"},
      {[](DfConfig& c) { c.nb_df = 0; }, "bad nb_df"},
      {[](DfConfig& c) { c.nb_df = 482; }, "bad nb_df"},
      {[](DfConfig& c) { c.df_order = 0; }, "bad df_order"},
      {[](DfConfig& c) { c.norm_tau = NAN; }, "bad norm_tau"},
      {[](DfConfig& c) { c.norm_tau = -1.0f; }, "bad norm_tau"},
  };
  for (const Case& c : cases) {
    DfConfig config = good;
    c.change(config);
    const auto checked = check_df_config(config);
    ASSERT_FALSE(checked.has_value()) << c.detail;
    EXPECT_EQ(checked.error().code, ErrorCode::Internal);
    EXPECT_EQ(detail(checked.error()), c.detail);
  }
}

// rows holds width-2 rows. Shifting by 2 drops the first two rows, moves (5, 6) to the front and
// fills the end with zeros. A shift of 0 changes nothing, and a shift of 9 with only two rows
// leaves all zeros.
TEST(DenoiserTables, ConvLookaheadMovesRowsEarlier) {
  std::vector<float> rows{1, 2, 3, 4, 5, 6};
  pad_conv_lookahead(rows, 2, 2);
  EXPECT_EQ(rows, (std::vector<float>{5, 6, 0, 0, 0, 0}));
  rows = {1, 2, 3, 4};
  pad_conv_lookahead(rows, 2, 0);
  EXPECT_EQ(rows, (std::vector<float>{1, 2, 3, 4}));
  pad_conv_lookahead(rows, 2, 9);  // more than there are rows: all zeros, never out of bounds
  EXPECT_EQ(rows, (std::vector<float>{0, 0, 0, 0}));
}

// Frame-major [1, T, E], band-major [1, E, T] and four-dimensional [1, 1, T, E] tensors must all
// come back frame-major. band_major is rows transposed.
TEST(DenoiserTables, MaskLayouts) {
  // Two frames of three bands: row t holds gains 10t + e.
  const std::vector<float> rows{0, 1, 2, 10, 11, 12};
  const std::vector<float> band_major{0, 10, 1, 11, 2, 12};
  struct Case {
    std::vector<int64_t> shape;
    std::vector<float> data;
  };
  for (const Case& c : {Case{{1, 2, 3}, rows}, Case{{1, 3, 2}, band_major}, Case{{1, 1, 2, 3}, rows}}) {
    EXPECT_EQ(masks_per_frame(OrtTensor{c.shape, c.data}, 2, 3), Result<std::vector<float>>(rows))
        << shape_text(c.shape);
  }
  // With as many bands as frames the frame-major reading wins.
  const std::vector<float> square{1, 2, 3, 4};
  EXPECT_EQ(masks_per_frame(OrtTensor{{1, 2, 2}, square}, 2, 2), Result<std::vector<float>>(square));
  const auto other = masks_per_frame(OrtTensor{{1, 32, 100}, std::vector<float>(3200)}, 2, 3);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(detail(other.error()), "unexpected mask shape [1, 32, 100]");
}

// Expected flat offsets for frame t, bin k, tap i. Bins-first [1, T, 96, 5, 2]: ((t·96 + k)·5 +
// i)·2 = 986. Taps-first: ((t·5 + i)·96 + k)·2 = 1,540. Flat [1, T, 96, 10]: (t·96 + k)·10 + 2i =
// 986. Frame 4 of 4 is out of bounds. A batch of 2, a last dimension of 3, 4 taps instead of 5, or
// no batch dimension are refused.
TEST(DenoiserTables, CoefficientLayouts) {
  struct Case {
    std::vector<int64_t> shape;
    uint64_t nb_df, order;
    uint64_t t, k, i;
    std::variant<uint64_t, std::string> index;
  };
  const Case cases[] = {
      {{1, 4, 96, 5, 2}, 96, 5, 1, 2, 3, uint64_t{((1 * 96 + 2) * 5 + 3) * 2}},
      {{1, 4, 5, 96, 2}, 96, 5, 1, 2, 3, uint64_t{((1 * 5 + 3) * 96 + 2) * 2}},
      {{1, 4, 96, 10}, 96, 5, 1, 2, 3, uint64_t{(1 * 96 + 2) * 10 + 6}},
      // nb_df = df_order fits both five-dimensional layouts: bins first wins.
      {{1, 4, 3, 3, 2}, 3, 3, 1, 2, 0, uint64_t{((1 * 3 + 2) * 3 + 0) * 2}},
      {{1, 4, 96, 5, 2}, 96, 5, 4, 0, 0, std::string("coef frame OOB")},
      {{2, 4, 96, 5, 2}, 96, 5, 0, 0, 0, std::string("unexpected coefs shape [2, 4, 96, 5, 2]")},
      {{1, 4, 96, 5, 3}, 96, 5, 0, 0, 0, std::string("unexpected coefs shape [1, 4, 96, 5, 3]")},
      {{1, 4, 96, 4, 2}, 96, 5, 0, 0, 0, std::string("unexpected coefs shape [1, 4, 96, 4, 2]")},
      {{4, 96, 10}, 96, 5, 0, 0, 0, std::string("unexpected coefs shape [4, 96, 10]")},
  };
  for (const Case& c : cases) {
    Result<uint64_t> at = [&]() -> Result<uint64_t> {
      auto layout = CoefLayout::of(c.shape, c.nb_df, c.order);
      if (!layout) return fail(layout.error());
      return layout->index(c.t, c.k, c.i);
    }();
    if (const auto* index = std::get_if<uint64_t>(&c.index)) {
      EXPECT_EQ(at, Result<uint64_t>(*index)) << shape_text(c.shape);
    } else {
      ASSERT_FALSE(at.has_value()) << shape_text(c.shape);
      EXPECT_EQ(detail(at.error()), std::get<std::string>(c.index));
    }
  }
}

// Unlike Sidon's chunks, these are {start, length}. Chunks of 480,000 start every 456,000, so
// neighbours overlap by 24,000. 480,001 samples leave a second chunk of 24,001.
TEST(DenoiserTables, LongInputChunks) {
  EXPECT_EQ(chunk_plan(480'000), (std::vector<Chunk>{{0, 480'000}}));
  EXPECT_EQ(chunk_plan(480'001), (std::vector<Chunk>{{0, 480'000}, {456'000, 24'001}}));
  EXPECT_EQ(chunk_plan(2 * 456'000 + 1), (std::vector<Chunk>{{0, 480'000}, {456'000, 456'001}}));
  EXPECT_EQ(chunk_plan(1'392'000),
            (std::vector<Chunk>{{0, 480'000}, {456'000, 480'000}, {912'000, 480'000}}));

  struct Case {
    uint64_t i, m;
    float weight;
  };
  // A full chunk is 0 at its ends, 0.5 at 12,000 and at 467,999, and 1 from 24,000 through
  // 455,999. A 100-sample chunk reaches 0.5 at its middle.
  for (const Case& c :
       {Case{0, 480'000, 0.0f}, Case{12'000, 480'000, 0.5f}, Case{24'000, 480'000, 1.0f},
        Case{455'999, 480'000, 1.0f}, Case{479'999, 480'000, 0.0f}, Case{467'999, 480'000, 0.5f},
        // A chunk of 24,001 samples rises over 24,000 and its very last sample falls to 0.
        Case{23'999, 24'001, 1.0f}, Case{24'000, 24'001, 0.0f}, Case{1, 24'001, 4.3e-9f},
        // Shorter than a fade: the fade is as long as the chunk.
        Case{50, 100, 0.5f}}) {
    EXPECT_NEAR(chunk_weight(c.i, c.m), c.weight, 1e-6f) << c.i << " of " << c.m;
  }
}

// ----- the engine with stand-in model sets -----

class Denoiser : public ::testing::Test {
 protected:
  // Each test gets its own scratch directory and a run counter that is handed to the inference
  // engine.
  void SetUp() override {
    auto created = inference::InferenceEngine::create(true, scratch_.path(), counter_);
    ASSERT_TRUE(created.has_value());
    inference_ = *created;
  }

  // Writes the model set into an archive in the scratch directory and loads it; the EXPECT reports
  // the load error before value() is used.
  Dfn3Engine load(const DenoiserSet& set, const std::string& name = "denoise-audio.tar") {
    auto engine = Dfn3Engine::load(*inference_, write_denoiser_archive(scratch_, name, set));
    EXPECT_TRUE(engine.has_value()) << engine.error();
    return std::move(engine.value());
  }

  // If the archive loads after all, this returns an Internal error whose detail is "loaded", so
  // the caller's detail check fails visibly.
  AppError load_error(const DenoiserSet& set) {
    auto engine = Dfn3Engine::load(*inference_, write_denoiser_archive(scratch_, "refused.tar", set));
    EXPECT_FALSE(engine.has_value());
    return engine ? AppError::internal("loaded") : engine.error();
  }

  test::TempDir scratch_;
  std::shared_ptr<test::WatchedCounter> counter_ = std::make_shared<test::WatchedCounter>();
  std::shared_ptr<inference::InferenceEngine> inference_;
};

// One million samples make chunks starting at 0, 456,000 and 912,000 (the last 88,000 long).
// Progress reports each chunk's end as a fraction: 0.48, 0.936, 1.
TEST_F(Denoiser, IdentitySetGivesBackTheInputAcrossChunkJoins) {
  Dfn3Engine engine = load({});
  const std::vector<float> x = speech_like(1'000'000, 1);
  std::vector<float> progress;
  const auto y =
      denoise_full_strength(*inference_, engine, x, nullptr, [&](float f) { progress.push_back(f); });
  ASSERT_TRUE(y.has_value()) << y.error();
  ASSERT_EQ(y->size(), x.size());
  // The first and last samples have no weight in the cross-fade; everything between comes back.
  EXPECT_EQ((*y)[0], 0.0f);
  EXPECT_EQ(y->back(), 0.0f);
  float worst = 0.0f;
  size_t worst_at = 0;
  for (size_t i = 1; i + 1 < x.size(); ++i) {
    const float err = std::abs((*y)[i] - x[i]);
    if (err > worst) worst = err, worst_at = i;
  }
  EXPECT_LT(worst, 1e-4f) << "at sample " << worst_at;
  EXPECT_EQ(progress, (std::vector<float>{480'000.0f / 1e6f, 936'000.0f / 1e6f, 1.0f}));
  // The models ran as audio runs, which the image and video run counter never counts.
  EXPECT_EQ(counter_->count(), 0u);
}

// Lengths of 0, 1, and just under and over the 480-sample hop must come back at their own length
// and close to the input.
TEST_F(Denoiser, ShortAndEmptyBlocksKeepTheirLength) {
  Dfn3Engine engine = load({});
  for (size_t n : {size_t{0}, size_t{1}, size_t{479}, size_t{481}}) {
    const std::vector<float> x = speech_like(n, 2);
    const auto y = engine.enhance_chunk(*inference_, x, nullptr);
    ASSERT_TRUE(y.has_value()) << y.error();
    ASSERT_EQ(y->size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR((*y)[i], x[i], 1e-4f) << n << " " << i;
  }
}

// With all band gains 0 only the deep filter passes sound; a filter tap one frame later must give the
// same sound exactly one hop earlier.
TEST_F(Denoiser, MovingTheDeepFilterTapMovesTheOutputByOneHop) {
  // Both sets zero the band gains; they differ only in the deep filter decoder, whose tap one
  // frame later gives the same output one hop earlier.
  Dfn3Engine current = load({.erb_decoder = "dfn3-erb-dec-zero.onnx"}, "tap2.tar");
  const std::vector<float> x = speech_like(48'000, 3);
  const auto a = current.enhance_chunk(*inference_, x, nullptr);
  ASSERT_TRUE(a.has_value()) << a.error();
  Dfn3Engine next =
      load({.erb_decoder = "dfn3-erb-dec-zero.onnx", .df_decoder = "dfn3-df-dec-tap3.onnx"}, "tap3.tar");
  const auto b = next.enhance_chunk(*inference_, x, nullptr);
  ASSERT_TRUE(b.has_value()) << b.error();

  const size_t hop = 480;
  double energy = 0.0;
  for (size_t i = 0; i + hop < x.size(); ++i) {
    ASSERT_NEAR((*b)[i], (*a)[i + hop], 1e-6f) << i;
    energy += (*a)[i] * (*a)[i];
  }
  EXPECT_GT(energy, 1.0);  // the low band really passed
}

TEST_F(Denoiser, ModelAnswersOfTheWrongSizeOrNotFiniteFail) {
  // The error below expects 11,520 = 12 × 96 × 5 × 2 coefficients; the short decoder gives 12 × 96
  // × 8 = 9,216.
  const std::vector<float> x = speech_like(4'800, 4);  // 12 frames
  Dfn3Engine short_coefs = load({.df_decoder = "dfn3-df-dec-short.onnx"}, "short.tar");
  const auto wrong = short_coefs.enhance_chunk(*inference_, x, nullptr);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, ErrorCode::Internal);
  EXPECT_EQ(detail(wrong.error()), "coefs len 9216 expected 11520 shape [1, 12, 96, 8]");

  // A NaN from either decoder fails as InferenceFailed rather than Internal. Afterwards the engine
  // must have no Denoiser sessions and still run a good archive.
  for (const DenoiserSet& set : {DenoiserSet{.erb_decoder = "dfn3-erb-dec-nan.onnx"},
                                 DenoiserSet{.df_decoder = "dfn3-df-dec-nan.onnx"}}) {
    Dfn3Engine engine = load(set, "nan.tar");
    const auto out = engine.enhance_chunk(*inference_, x, nullptr);
    ASSERT_FALSE(out.has_value()) << set.erb_decoder << " " << set.df_decoder;
    EXPECT_EQ(out.error().code, ErrorCode::InferenceFailed);
    // A failed call leaves no sessions behind and the engine usable.
    EXPECT_FALSE(inference_->resident().dfn3);
  }
  EXPECT_TRUE(load({}, "good.tar").enhance_chunk(*inference_, x, nullptr).has_value());
}

// Each configuration fails at load with the named detail. An empty config misses df.sr first. An
// absent archive fails as Internal with the system's own error text.
TEST_F(Denoiser, LoadRefusesArchivesAndConfigurationsItCannotUse) {
  struct Case {
    std::string config, detail;
  };
  const Case cases[] = {
      {"", "config.ini missing df.sr"},
      {replaced(kDenoiserConfig, "norm_tau = 1", "norm_tau = inf"), "bad norm_tau"},
      {replaced(kDenoiserConfig, "norm_tau = 1", "norm_tau = 0"), "bad norm_tau"},
      {replaced(kDenoiserConfig, "norm_tau = 1", "norm_tau = nan"), "bad norm_tau"},
      {replaced(kDenoiserConfig, "hop_size = 480", "hop_size = 0"), "bad hop_size"},
      {replaced(kDenoiserConfig, "nb_df = 96", "nb_df = 4000"), "bad nb_df"},
      {replaced(kDenoiserConfig, "df_order = 5", "df_order = 0"), "bad df_order"},
      {replaced(kDenoiserConfig, "conv_lookahead = 2", "conv_lookahead = -2"), "bad conv_lookahead"},
  };
  for (const Case& c : cases) {
    const AppError error = load_error({.config = c.config});
    EXPECT_EQ(error.code, ErrorCode::Internal) << c.detail;
    EXPECT_EQ(detail(error), c.detail);
  }
  const auto missing = Dfn3Engine::load(*inference_, scratch_.path() / "absent.tar");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::Internal);
  EXPECT_EQ(detail(missing.error()), "No such file or directory");
}

// ----- strength -----

TEST_F(Denoiser, StrengthZeroRunsNoModel) {
  // Models that answer NaN would fail any call that ran them.
  Dfn3Engine engine = load({.erb_decoder = "dfn3-erb-dec-nan.onnx"});
  const uint64_t sessions = inference_->sessions_created();
  const std::vector<float> x = speech_like(10'000, 5);
  std::vector<float> progress;
  const auto y = denoise_48k(
      *inference_, engine, x, nullptr, [&](float f) { progress.push_back(f); }, 0.0f);
  ASSERT_TRUE(y.has_value()) << y.error();
  EXPECT_EQ(*y, x);
  EXPECT_EQ(progress, std::vector<float>{1.0f});
  EXPECT_EQ(inference_->sessions_created(), sessions);
  EXPECT_EQ(counter_->count(), 0u);
}

// Each strength must give exactly (1 - s)·x + s·denoised, bit for bit; s = 1 must give the
// denoised signal itself.
TEST_F(Denoiser, StrengthBlendsTheDenoisedSignalWithTheInput) {
  // Band gains 0 and the current-frame tap keep only the low band: output and input differ clearly.
  Dfn3Engine engine = load({.erb_decoder = "dfn3-erb-dec-zero.onnx"});
  const std::vector<float> x = speech_like(20'000, 6);
  const auto denoised = denoise_full_strength(*inference_, engine, x, nullptr, nullptr);
  ASSERT_TRUE(denoised.has_value());
  for (float s : {0.35f, 0.65f, 1.0f}) {
    const auto y = denoise_48k(*inference_, engine, x, nullptr, nullptr, s);
    ASSERT_TRUE(y.has_value()) << y.error();
    for (size_t i = 0; i < x.size(); ++i) {
      const float expected = s == 1.0f ? (*denoised)[i] : (1.0f - s) * x[i] + s * (*denoised)[i];
      ASSERT_EQ((*y)[i], expected) << s << " at " << i;
    }
  }
}

// The check turns true only once progress has reached 1, after the model work is done, so the
// cancel is seen during the blend and must still fail the call.
TEST_F(Denoiser, CancelDuringTheBlendFailsTheCall) {
  Dfn3Engine engine = load({});
  const std::vector<float> x = speech_like(20'000, 7);
  std::atomic<bool> finished{false};
  const auto y = denoise_48k(
      *inference_, engine, x, [&] { return finished.load(); }, [&](float f) { finished = f == 1.0f; }, 0.5f);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(detail(y.error()), "cancelled");
}

// ----- cancellation -----

// The run itself stops within about 20 ms plus the runtime's own stop (the Termination tests hold it to
// kStopLimit); the whole call also unloads the three sessions after the failed run, which on a busy
// machine takes from tens to hundreds of milliseconds more. This bound only tells a stopped run from one
// left to spin.
constexpr auto kCallStopLimit = 10 * test::kStopLimit;

using DenoiserConcurrency = Denoiser;

// The check counts its calls; once it has been asked four times the encoder is running, and it
// must still be running 30 ms later. After the cancel the call must end within kCallStopLimit with
// "cancelled". It must leave no watcher thread and no resident Denoiser sessions. watchers_after
// starts at 1, so a thread count that is never taken fails the test.
TEST_F(DenoiserConcurrency, CancelEndsANeverEndingModelRunAndLeavesNoThread) {
  Dfn3Engine engine = load({.encoder = "dfn3-enc-never-ending.onnx"});
  const std::vector<float> x = speech_like(48'000, 8);
  std::atomic<bool> cancel{false};
  std::atomic<int> checks{0};
  size_t watchers_after = 1;
  auto run = std::async(std::launch::async, [&] {
    auto result = denoise_48k(
        *inference_, engine, x,
        [&] {
          ++checks;
          return cancel.load(std::memory_order_acquire);
        },
        nullptr, 1.0f);
    watchers_after = test::threads_named(kWatcherThreadName);
    return result;
  });
  // The encoder runs once the watcher has asked a few times.
  while (checks.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);

  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel.store(true, std::memory_order_release);
  const auto out = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kCallStopLimit);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::Internal);
  EXPECT_EQ(detail(out.error()), "cancelled");
  EXPECT_EQ(watchers_after, 0u);
  EXPECT_FALSE(inference_->resident().dfn3);
}

}  // namespace
}  // namespace corvel::audio_dfn

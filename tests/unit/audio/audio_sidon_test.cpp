// The dereverb engine: its feature tables against a plain reading of the feature recipe, chunking and
// crossfades, and the encoder/decoder runs with stand-in models whose output is known.
#include "corvel/audio_sidon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <future>
#include <numbers>
#include <thread>

#include "corvel/inference.h"
#include "support/audio_support.h"
#include "support/inference_support.h"

namespace corvel::audio_sidon {
namespace {

using test::is_internal;
using test::stand_in_model;

// A cancel check that never fires, so any failure in a test using it comes from the input or the
// model and not from cancellation.
const CancelCheck kNever = [] { return false; };

// Samples a sine at a fixed 16 kHz rate (the divisor 16000), so n = 800 at 440 Hz spans 22 full
// cycles.
std::vector<float> tone(size_t n, double hz, float amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / 16000));
  return x;
}

// The feature recipe read literally, with a direct DFT in place of the FFT.
std::vector<float> reference_features(const std::vector<float>& x) {
  // The peak starts at 1e-6 so that silent input gets a finite gain; the samples are still zero
  // after scaling, so silence stays silent.
  float peak = 1e-6f;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  const float gain = 0.9f / peak;
  // Inputs shorter than 640 samples are read as 640 long, and the buffer adds 40 zeros at each end
  // (length L + 80, copy offset 40).
  const size_t L = std::max<size_t>(x.size(), 640);
  std::vector<double> buffer(L + 80, 0.0);
  for (size_t i = 0; i < x.size(); ++i) buffer[40 + i] = static_cast<double>(gain * x[i]) * 32768;
  // Frames of 400 samples start every 160 samples. For L = 800: F = 480 / 160 + 1 = 4, and the
  // last frame ends at 160 × 3 + 400 = 880 = L + 80, exactly the padded buffer.
  const size_t F = (L - 320) / 160 + 1;
  auto mel = [](double f) { return 1127 * std::log(1 + f / 700); };
  // Splits the mel span from 20 Hz to 8 kHz into 81 steps; band m is a triangle over positions m
  // to m + 2 with its peak at m + 1, so the 80 bands use all 82 points.
  const double delta = (mel(8000) - mel(20)) / 81;
  std::vector<std::vector<float>> frames(F, std::vector<float>(80));
  for (size_t t = 0; t < F; ++t) {
    const double* f = &buffer[160 * t];
    double mean = 0;
    for (size_t i = 0; i < 400; ++i) mean += f[i];
    mean /= 400;
    std::vector<double> y(400);
    // Pre-emphasis with 0.97 after the frame mean is removed. The first sample has no predecessor,
    // so it keeps 1 - 0.97 = 0.03 of itself.
    y[0] = 0.03 * (f[0] - mean);
    for (size_t i = 1; i < 400; ++i) y[i] = (f[i] - mean) - 0.97 * (f[i - 1] - mean);
    // A Hann window over 400 points raised to the power 0.85, the same values that
    // PoveyWindowMatchesItsFormula checks.
    for (size_t i = 0; i < 400; ++i)
      y[i] *= std::pow(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 399), 0.85);
    std::vector<double> power(257);
    for (size_t k = 0; k < 257; ++k) {
      std::complex<double> acc = 0;
      // A 512-point DFT of the 400 windowed samples (the rest count as zeros); bins 0 to 256 cover
      // 0 Hz to 8 kHz.
      for (size_t i = 0; i < 400; ++i) acc += y[i] * std::polar(1.0, -2 * std::numbers::pi * k * i / 512);
      // Real and imaginary parts are rounded to float before they are squared.
      const double re = static_cast<float>(acc.real());
      const double im = static_cast<float>(acc.imag());
      power[k] = re * re + im * im;
    }
    for (size_t m = 0; m < 80; ++m) {
      double energy = 0;
      for (size_t k = 0; k < 257; ++k) {
        // p is bin k's place on the mel axis in units of delta, at k × 31.25 Hz. The weight min(p
        // - m, m + 2 - p), clamped to [0, 1], is 1 at p = m + 1 and 0 outside (m, m + 2).
        const double p = (mel(k * 16000.0 / 512) - mel(20)) / delta;
        energy += power[k] * std::clamp(std::min(p - m, m + 2 - p), 0.0, 1.0);
      }
      // Energy is floored before the log, so a frame with no energy gives a finite value rather
      // than minus infinity.
      frames[t][m] = static_cast<float>(std::log(std::max(energy, 1.192092955078125e-7)));
    }
  }
  // Normalizes each band over all frames with the sample variance (F - 1). F is at least 3, so
  // there is no division by zero. On silence every frame holds the same floored log, the variance
  // is 0, and each value becomes 0 / sqrt(1e-7) = 0.
  for (size_t m = 0; m < 80; ++m) {
    double mean = 0;
    for (size_t t = 0; t < F; ++t) mean += frames[t][m];
    mean /= F;
    double var = 0;
    for (size_t t = 0; t < F; ++t) var += (frames[t][m] - mean) * (frames[t][m] - mean);
    const double sd = std::sqrt(var / (F - 1) + 1e-7);
    for (size_t t = 0; t < F; ++t) frames[t][m] = static_cast<float>((frames[t][m] - mean) / sd);
  }
  // An odd frame count gets one zero frame, so that frames pair into rows of 160 values. For
  // example 960 samples give 5 frames, then 6, then 3 rows.
  if (F % 2 == 1) frames.emplace_back(80, 0.0f);
  std::vector<float> out;
  for (const auto& frame : frames) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// w[0] must be exactly zero; w[199] and w[200] lie equally far from the centre, 199.5, so they
// must be equal.
TEST(SidonTables, PoveyWindowMatchesItsFormula) {
  const std::vector<double> w = povey_window();
  ASSERT_EQ(w.size(), 400u);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_NEAR(w[399], 0.0, 1e-12);
  EXPECT_NEAR(w[1], 0.0002651509774601967, 1e-15);
  EXPECT_NEAR(w[100], 0.5566406644983896, 1e-15);
  EXPECT_NEAR(w[199], 0.9999868261974606, 1e-15);
  EXPECT_DOUBLE_EQ(w[199], w[200]);  // symmetric about 199.5
}

// Each row gives a band's first and last non-zero bin, its peak bin and its peak weight; bins one
// outside that range must weigh 0. Bin 256 sits at 8 kHz, mel position p = 81, where even band 79
// weighs min(2, 0) = 0.
TEST(SidonTables, MelBandEdgesFrom20HzTo8kHz) {
  const std::vector<MelBand> bank = mel_filterbank();
  ASSERT_EQ(bank.size(), 80u);
  struct Row {
    size_t band, first, last, peak;
    double peak_weight;
  };
  for (const Row& row :
       {Row{0, 1, 2, 1, 0.5039832471226665}, Row{1, 2, 2, 2, 0.8642766297563913},
        Row{40, 57, 61, 59, 0.9724268132757885}, Row{79, 240, 255, 248, 0.9477717513348125}}) {
    SCOPED_TRACE(row.band);
    EXPECT_EQ(bank[row.band].first, row.first);
    EXPECT_EQ(bank[row.band].first + bank[row.band].weights.size() - 1, row.last);
    EXPECT_NEAR(mel_weight(bank, row.band, row.peak), row.peak_weight, 1e-12);
    EXPECT_EQ(mel_weight(bank, row.band, row.first - 1), 0.0);
    EXPECT_EQ(mel_weight(bank, row.band, row.last + 1), 0.0);
  }
  // Nothing above 8 kHz: the Nyquist bin weighs nothing in any band.
  for (size_t m = 0; m < 80; ++m) EXPECT_EQ(mel_weight(bank, m, 256), 0.0);
}

// frame_count follows the reference formula with lengths raised to 640, so every n up to 799 gives
// (640 - 320) / 160 + 1 = 3 frames and 2 rows. For n = 16,001: 15,681 / 160 = 98, plus 1 gives 99
// frames, which pair into 50 rows.
TEST(SidonTables, FrameAndRowCountsIncludeThePaddedEdges) {
  struct Row {
    size_t n, frames, rows;
  };
  for (const Row& row : {Row{0, 3, 2}, Row{1, 3, 2}, Row{640, 3, 2}, Row{641, 3, 2}, Row{799, 3, 2},
                         Row{800, 4, 2}, Row{960, 5, 3}, Row{16'001, 99, 50}, Row{320'000, 1999, 1000}}) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(frame_count(row.n), row.frames);
    EXPECT_EQ(feature_rows(row.n), row.rows);
  }
}

// Chunks are {start, end} pairs of at most 320,000 samples, each starting 304,000 after the one
// before, so neighbours overlap by 16,000. A second chunk is added for even one sample more than
// 320,000. 608,001 samples take two chunks, because the second chunk's 304,001 samples fit in one.
TEST(SidonTables, ChunkStartsOverlapBy16000Samples) {
  EXPECT_TRUE(chunks(0).empty());
  EXPECT_EQ(chunks(1), (std::vector<Chunk>{{0, 1}}));
  EXPECT_EQ(chunks(320'000), (std::vector<Chunk>{{0, 320'000}}));
  EXPECT_EQ(chunks(320'001), (std::vector<Chunk>{{0, 320'000}, {304'000, 320'001}}));
  EXPECT_EQ(chunks(2 * 304'000 + 1), (std::vector<Chunk>{{0, 320'000}, {304'000, 608'001}}));
  EXPECT_EQ(chunks(624'001), (std::vector<Chunk>{{0, 320'000}, {304'000, 624'000}, {608'000, 624'001}}));
}

// The weight is 0 at the first sample, exactly 1 at the last, about 0.5 halfway, and rises
// strictly in between. A length of 1 gives 0.
TEST(SidonTables, CrossfadeRisesFromZeroToOne) {
  EXPECT_EQ(crossfade_weight(0, 48'000), 0.0f);
  EXPECT_EQ(crossfade_weight(47'999, 48'000), 1.0f);
  EXPECT_NEAR(crossfade_weight(24'000, 48'000), 0.5f, 1e-4f);
  EXPECT_EQ(crossfade_weight(0, 1), 0.0f);
  for (size_t i = 1; i < 48'000; i += 997)
    EXPECT_GT(crossfade_weight(i, 48'000), crossfade_weight(i - 1, 48'000));
}

// A fresh extractor for each test; the ASSERT in SetUp ends the test before any use if creation
// fails.
class SidonFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = FeatureExtractor::create();
    ASSERT_TRUE(created.has_value());
    extractor_.emplace(std::move(*created));
  }
  std::optional<FeatureExtractor> extractor_;
};

TEST_F(SidonFeaturesTest, KnownSignalGivesTheRecipesFeatures) {
  // 800 samples: four frames, two rows of 160; 1,120 samples: seven frames, a zero frame stacked on; 100
  // samples: padded to 640. Every input carries a DC offset that the per-frame mean must remove.
  for (size_t n : {size_t{800}, size_t{1'120}, size_t{100}}) {
    SCOPED_TRACE(n);
    std::vector<float> x = tone(n, 440, 0.3f);
    // Adds 0.05 to every seventh sample. This offset is the DC the per-frame mean removal must
    // cancel for the values to match the reference.
    for (size_t i = 0; i < n; i += 7) x[i] += 0.05f;
    Result<SidonFeatures> features = extractor_->input_features(x, kNever);
    ASSERT_TRUE(features.has_value()) << features.error();
    const std::vector<float> expected = reference_features(x);
    ASSERT_EQ(features->values.size(), expected.size());
    EXPECT_EQ(features->rows(), feature_rows(n));
    // ASSERT_NEAR stops at the first value off by more than 2e-4 and reports its index.
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(features->values[i], expected[i], 2e-4) << i;
  }
}

// 960 samples give five frames, 400 values; the zero frame fills values 400 to 479.
TEST_F(SidonFeaturesTest, OddFrameCountEndsWithAZeroFrame) {
  Result<SidonFeatures> features = extractor_->input_features(tone(960, 1000, 0.5f), kNever);
  ASSERT_TRUE(features.has_value());
  ASSERT_EQ(features->values.size(), 3u * 160);  // five frames and the zero frame
  for (size_t i = 400; i < 480; ++i) EXPECT_EQ(features->values[i], 0.0f);
}

// Silence must give exactly zero, as traced in reference_features: a zero variance divides the
// floored log's deviation of 0 by sqrt(1e-7).
TEST_F(SidonFeaturesTest, SilenceIsFlooredNotInfinite) {
  Result<SidonFeatures> features = extractor_->input_features(std::vector<float>(5'000, 0.0f), kNever);
  ASSERT_TRUE(features.has_value());
  for (float v : features->values) ASSERT_EQ(v, 0.0f);
}

// One non-finite sample in 40,000 is enough to refuse the whole input; NaN and both infinities are
// each checked.
TEST_F(SidonFeaturesTest, NonFiniteInputIsRefused) {
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    std::vector<float> x = tone(40'000, 300, 0.2f);
    x[33'333] = bad;
    Result<SidonFeatures> features = extractor_->input_features(x, kNever);
    ASSERT_FALSE(features.has_value());
    EXPECT_TRUE(is_internal(features.error(), "nonfinite Sidon input"));
  }
}

// A check that is already true fails the call with "cancelled" before any feature is returned.
TEST_F(SidonFeaturesTest, CancelBeforeStartIsCancelled) {
  Result<SidonFeatures> features = extractor_->input_features(tone(1'000, 300, 0.2f), [] { return true; });
  ASSERT_FALSE(features.has_value());
  EXPECT_TRUE(is_internal(features.error(), "cancelled"));
}

class SidonEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = inference::InferenceEngine::create(false, "/cache", nullptr);
    ASSERT_TRUE(created.has_value());
    engine_ = *created;
  }
  Result<SidonEngine> load(const std::string& tar) {
    return SidonEngine::load(*engine_, stand_in_model(tar));
  }
  Result<std::vector<float>> dereverb(const std::string& tar, const std::vector<float>& x,
                                      std::vector<uint64_t>* progress = nullptr) {
    Result<SidonEngine> sidon = load(tar);
    if (!sidon) return fail(sidon.error());
    return dereverb_16k(*engine_, *sidon, x, kNever, [progress](uint64_t done) {
      if (progress != nullptr) progress->push_back(done);
    });
  }
  std::shared_ptr<inference::InferenceEngine> engine_;
};

// Each broken archive is refused with a detail naming the missing model. A path that does not
// exist fails as Internal, and no failed load leaves anything resident.
TEST_F(SidonEngineTest, BrokenArchivesAreRefusedByName) {
  struct Row {
    const char* tar;
    const char* detail;
  };
  for (const Row& row : {Row{"sidon-no-decoder.tar", "Sidon tar missing decoder"},
                         Row{"sidon-empty-encoder.tar", "Sidon tar missing encoder"}}) {
    SCOPED_TRACE(row.tar);
    Result<SidonEngine> sidon = load(row.tar);
    ASSERT_FALSE(sidon.has_value());
    EXPECT_TRUE(is_internal(sidon.error(), row.detail));
  }
  Result<SidonEngine> missing = load("no-such-archive.tar");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::Internal);
  EXPECT_EQ(engine_->resident(), inference::InferenceEngine::Resident{});
}

// The archive holds two encoders and the later one is used: the first one's output shape would
// fail the run. The run reuses the sessions the load made resident, so sessions_created does not
// change.
TEST_F(SidonEngineTest, LoadMakesTheSessionsResidentAndALaterEncoderWins) {
  std::vector<float> out;
  Result<SidonEngine> sidon = load("sidon-two-encoders.tar");
  ASSERT_TRUE(sidon.has_value()) << sidon.error();
  EXPECT_TRUE(engine_->resident().sidon);
  const uint64_t created = engine_->sessions_created();
  Result<std::vector<float>> r = dereverb_16k(*engine_, *sidon, tone(2'000, 200, 0.3f), kNever, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();  // the first encoder's [1, T, 512] would have failed
  EXPECT_EQ(engine_->sessions_created(), created);
}

// feature_rows gives 2 rows for n = 0, 1, 100 and 641, so the ramp ends at 1,894. For n = 5,000:
// (5,000 - 320) / 160 + 1 = 30 frames, 15 rows, a ramp of 14,374 inside 15,000 outputs.
TEST_F(SidonEngineTest, OutputIsThreeSamplesPerInputSample) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{641}, size_t{5'000}}) {
    SCOPED_TRACE(n);
    Result<std::vector<float>> out = dereverb("sidon-ramp.tar", tone(n, 500, 0.4f));
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 3 * n);
    // The ramp decoder gives sample j the value j for j below 960 T - 26: cut to 3n (n = 100: 1,894
    // samples cut to 300) or padded with zeros (n = 641: 1,894 padded to 1,923).
    const size_t ramp = 960 * feature_rows(n) - 26;
    for (size_t j = 0; j < out->size(); ++j) ASSERT_EQ((*out)[j], j < ramp ? static_cast<float>(j) : 0.0f);
  }
}

// 320,000 samples make one chunk of 1,000 rows: the ramp runs to 960,000 - 26 - 1 = 959,973.
// Progress is reported once, at the chunk's end.
TEST_F(SidonEngineTest, AFullChunkEndsWith26Zeros) {
  std::vector<uint64_t> progress;
  Result<std::vector<float>> out = dereverb("sidon-ramp.tar", tone(320'000, 220, 0.5f), &progress);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 960'000u);
  EXPECT_EQ((*out)[959'973], 959'973.0f);
  for (size_t j = 959'974; j < 960'000; ++j) ASSERT_EQ((*out)[j], 0.0f);
  EXPECT_EQ(progress, (std::vector<uint64_t>{320'000}));
}

// Chunk k's ramp r[i] = i (zeros past 960 T - 26) lands at 3 * start + i, faded in over 48,000 samples.
void expect_joined(const std::vector<float>& out, size_t n) {
  ASSERT_EQ(out.size(), 3 * n);
  std::vector<float> expected(3 * n, 0.0f);
  bool first = true;
  for (const Chunk& c : chunks(n)) {
    const size_t len = 3 * (c.end - c.start);
    const size_t ramp = 960 * feature_rows(c.end - c.start) - 26;
    const size_t fade = std::min<size_t>(len, 48'000);
    for (size_t i = 0; i < len; ++i) {
      const float r = i < ramp ? static_cast<float>(i) : 0.0f;
      float& target = expected[3 * c.start + i];
      if (first || i >= fade) {
        target = r;
      } else {
        const float w = crossfade_weight(i, fade);
        target = r * w + target * (1.0f - w);
      }
    }
    first = false;
  }
  for (size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], expected[j]) << j;
}

TEST_F(SidonEngineTest, ChunksJoinWithA48000SampleCrossfade) {
  for (size_t n : {size_t{320'001}, size_t{2 * 304'000 + 1}}) {
    SCOPED_TRACE(n);
    std::vector<uint64_t> progress;
    Result<std::vector<float>> out = dereverb("sidon-ramp.tar", tone(n, 150, 0.5f), &progress);
    ASSERT_TRUE(out.has_value()) << out.error();
    expect_joined(*out, n);
    // Progress is reported at each chunk's end sample, so the last value equals n.
    EXPECT_EQ(progress, (std::vector<uint64_t>{320'000, n}));
  }
  // Spot values of the first join for n = 320,001: the new chunk weighs 0 at the first overlapped sample
  // and 1 at the last one.
  Result<std::vector<float>> out = dereverb("sidon-ramp.tar", tone(320'001, 150, 0.5f));
  ASSERT_TRUE(out.has_value());
  // 912,000 = 3 × 304,000 is the first overlapped output. Its weight is 0, so the first chunk's
  // ramp value there is kept.
  EXPECT_EQ((*out)[912'000], 912'000.0f);
  const float w = crossfade_weight(47'973, 48'000);
  // Index 47,973 is the second chunk's last ramp sample, blended with the first chunk's last ramp
  // value, 959,973. From 912,000 + 47,974 = 959,974 onward both chunks give zeros.
  EXPECT_EQ((*out)[912'000 + 47'973], 47'973.0f * w + 959'973.0f * (1.0f - w));
  // Past both ramps (the first chunk's 26 zeros, the new chunk's 29) only zeros remain.
  for (size_t j = 959'974; j < 960'003; ++j) EXPECT_EQ((*out)[j], 0.0f);
}

// 3,000 samples give (3,000 - 320) / 160 + 1 = 17 frames, padded to 18, so 9 rows: 9 × 960 - 26 =
// 8,614 decoded samples in 9,000 outputs.
TEST_F(SidonEngineTest, DecoderReadsTheEncoderOutputTransposed) {
  // The frames decoder answers, for each of its 960 samples of row t, the sum of hidden_state[0, :, t];
  // the encoder pads each feature row with zeros, so that is the sum of feature row t.
  const std::vector<float> x = tone(3'000, 700, 0.3f);
  Result<SidonEngine> sidon = load("sidon-frames.tar");
  ASSERT_TRUE(sidon.has_value()) << sidon.error();
  Result<std::vector<float>> out = sidon->enhance_chunk(*engine_, x, kNever);
  ASSERT_TRUE(out.has_value()) << out.error();
  auto extractor = FeatureExtractor::create();
  ASSERT_TRUE(extractor.has_value());
  Result<SidonFeatures> features = extractor->input_features(x, kNever);
  ASSERT_TRUE(features.has_value());
  ASSERT_EQ(out->size(), 9'000u);
  // Nine rows: 8,614 samples, padded with zeros to 9,000.
  for (size_t j = 8'614; j < out->size(); ++j) ASSERT_EQ((*out)[j], 0.0f);
  for (size_t j = 0; j < 8'614; ++j) {
    // Each group of 960 outputs comes from one feature row, so output j reads row j / 960.
    const size_t row = j / 960;
    float expected = 0;
    for (size_t i = 0; i < 160; ++i) expected += features->values[row * 160 + i];
    ASSERT_NEAR((*out)[j], expected, 1e-4) << j;
  }
}

// Each bad model output (wrong encoder shape, an over-long decoder output, a NaN in the decoder
// output) fails with its own detail and leaves no session resident.
TEST_F(SidonEngineTest, MalformedModelOutputFailsAndUnloads) {
  struct Row {
    const char* tar;
    const char* detail;
  };
  for (const Row& row :
       {Row{"sidon-bad-encoder.tar", "Sidon encoder shape"}, Row{"sidon-long.tar", "Sidon decoder output"},
        Row{"sidon-nan.tar", "Sidon decoder output"}}) {
    SCOPED_TRACE(row.tar);
    Result<std::vector<float>> out = dereverb(row.tar, tone(4'000, 300, 0.3f));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(is_internal(out.error(), row.detail));
    EXPECT_EQ(engine_->resident(), inference::InferenceEngine::Resident{});
  }
}

TEST_F(SidonEngineTest, NonFiniteInputFailsItsChunkAndUnloads) {
  // 330,000 samples make chunks {0, 320,000} and {304,000, 330,000}; sample 325,000 lies only in
  // the second.
  std::vector<float> x = tone(330'000, 300, 0.3f);
  x[325'000] = std::nanf("");  // in the second chunk: the first one runs, then the error unloads
  Result<std::vector<float>> out = dereverb("sidon-ramp.tar", x);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(is_internal(out.error(), "nonfinite Sidon input"));
  EXPECT_EQ(engine_->resident(), inference::InferenceEngine::Resident{});
}

// After the engine's sessions are dropped, enhance_chunk creates them again from the model bytes
// the SidonEngine kept, and Sidon is resident again.
TEST_F(SidonEngineTest, SessionsAreMadeAgainFromTheKeptBytes) {
  Result<SidonEngine> sidon = load("sidon-ramp.tar");
  ASSERT_TRUE(sidon.has_value());
  engine_->drop_sessions();
  Result<std::vector<float>> out = sidon->enhance_chunk(*engine_, tone(1'000, 300, 0.3f), kNever);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(engine_->resident().sidon);
}

class SidonConcurrency : public SidonEngineTest {};

// The decoder never returns. The test checks that the run is still going after 50 ms, then sets
// the flag with release order to match the acquire in the check. The call must end within
// kEngineStopLimit with "cancelled" and unload its sessions.
TEST_F(SidonConcurrency, CancelStopsANeverEndingDecoder) {
  Result<SidonEngine> sidon = load("sidon-never-ending.tar");
  ASSERT_TRUE(sidon.has_value()) << sidon.error();
  std::atomic<bool> flag{false};
  const CancelCheck cancel = [&flag] { return flag.load(std::memory_order_acquire); };
  const std::vector<float> x = tone(2'000, 300, 0.3f);
  auto run =
      std::async(std::launch::async, [&] { return dereverb_16k(*engine_, *sidon, x, cancel, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto at = std::chrono::steady_clock::now();
  flag.store(true, std::memory_order_release);
  Result<std::vector<float>> out = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - at, test::kEngineStopLimit);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(is_internal(out.error(), "cancelled"));
  EXPECT_EQ(engine_->resident(), inference::InferenceEngine::Resident{});
}

}  // namespace
}  // namespace corvel::audio_sidon

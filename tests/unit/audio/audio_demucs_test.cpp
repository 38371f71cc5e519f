// Vocal separation: segment layout and weights, the transforms around the model, and whole separations
// with stand-in models (pass-through, NaN, wrong shape, never-ending).
#include "corvel/audio_demucs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "corvel/inference.h"
#include "support/audio_support.h"
#include "support/inference_support.h"

namespace corvel::audio_demucs {
namespace {

using test::is_internal;
using test::stand_in_model;

const CancelCheck kNever = [] { return false; };

// A tone with a little white noise (noise = 0: the tone alone).
std::vector<float> music(size_t n, double hz, float amplitude, uint32_t seed, float noise_level = 0.05f) {
  std::vector<float> x(n);
  uint32_t state = seed;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    x[i] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / 44100)) + noise_level * noise;
  }
  return x;
}

TEST(DemucsTables, SegmentStartsAndPads) {
  struct Row {
    size_t n;
    std::vector<Segment> expected;
  };
  const size_t hop = 257'985;
  const size_t short_pad = (343'980 - hop) / 2;  // 42,997
  const std::vector<Row> rows{
      {1'000, {{0, 1'000, 171'490}}},
      {hop, {{0, hop, short_pad}}},
      {hop + 1, {{0, hop + 1, short_pad}, {hop, 1, 171'989}}},  // shorter than a segment, yet two
      {343'980, {{0, 343'980, 0}, {hop, 85'995, 128'992}}},
      {2 * hop, {{0, 343'980, 0}, {hop, hop, short_pad}}},
      {2 * hop + 1, {{0, 343'980, 0}, {hop, 343'980 - 85'994, 42'997}, {2 * hop, 1, 171'989}}},
      {3 * hop, {{0, 343'980, 0}, {hop, 343'980, 0}, {2 * hop, hop, short_pad}}},
      {3 * hop + 1,
       {{0, 343'980, 0}, {hop, 343'980, 0}, {2 * hop, hop + 1, short_pad}, {3 * hop, 1, 171'989}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(segments(row.n), row.expected);
  }
  EXPECT_TRUE(segments(0).empty());
}

TEST(DemucsTables, TriangularWeights) {
  EXPECT_EQ(segment_weight(0), 1.0f / 171'990.0f);
  EXPECT_EQ(segment_weight(171'989), 1.0f);
  EXPECT_EQ(segment_weight(171'990), 1.0f);
  EXPECT_EQ(segment_weight(343'979), 1.0f / 171'990.0f);
  EXPECT_EQ(segment_weight(100'000), 100'001.0f / 171'990.0f);
}

TEST(DemucsTables, ReflectPaddingNeverRepeatsTheEdgeSample) {
  struct Row {
    size_t p, index;
  };
  for (const Row& row : {Row{0, 1'536}, Row{1'535, 1}, Row{1'536, 0}, Row{1'537, 1}, Row{345'515, 343'979},
                         Row{345'516, 343'978}, Row{347'135, 342'359}}) {
    EXPECT_EQ(reflect_index(row.p), row.index) << row.p;
  }
}

TEST(DemucsTables, PeriodicHannWindow) {
  const std::vector<float> w = hann_window();
  ASSERT_EQ(w.size(), 4'096u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[2'048], 1.0f);
  EXPECT_NEAR(w[1'024], 0.5f, 1e-6f);
  EXPECT_NEAR(w[1], 0.5f - 0.5f * std::cos(2 * std::numbers::pi_v<float> / 4096), 1e-9f);
  EXPECT_EQ(w[1], w[4'095]);  // periodic: symmetric about 2,048, not about 2,047.5
}

TEST(DemucsTables, SumIsPairwiseAbove128Values) {
  // One large value and 255 ones: adding in order loses every one (2^24 + 1 rounds back), the pairwise
  // halves keep the second half's 128.
  std::vector<float> v(256, 1.0f);
  v[0] = 16'777'216.0f;
  EXPECT_EQ(sum(v, false, 0.0f), 16'777'344.0f);
  EXPECT_EQ(sum(std::span(v).first(128), false, 0.0f), 16'777'216.0f);
  EXPECT_TRUE(std::signbit(sum({}, false, 0.0f)));  // from -0.0
  const std::vector<float> w{1, 2, 3, 4};
  EXPECT_EQ(sum(w, true, 2.5f), 5.0f);
}

TEST(DemucsTables, NormalizeReturnsMeanAndDeviationWithoutEpsilon) {
  std::vector<float> v{1, 2, 3, 4};
  Result<std::pair<float, float>> stats = normalize(v, kNever);
  ASSERT_TRUE(stats.has_value());
  const float deviation = std::sqrt(5.0f / 3.0f);
  EXPECT_EQ(stats->first, 2.5f);
  EXPECT_EQ(stats->second, deviation);
  EXPECT_EQ(v[0], (1.0f - 2.5f) / (deviation + 1e-5f));
  EXPECT_EQ(v[3], (4.0f - 2.5f) / (deviation + 1e-5f));
  EXPECT_TRUE(is_internal(normalize(v, [] { return true; }).error(), "cancelled"));
}

class DemucsTransforms : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Transforms::create();
    ASSERT_TRUE(created.has_value());
    transforms_.emplace(std::move(*created));
  }
  std::optional<Transforms> transforms_;
};

TEST_F(DemucsTransforms, SpectrogramBranchInvertsTheFrontend) {
  // Handing the frontend's own normalised spectrogram back with a zero waveform gives the segment back
  // (plus the waveform mean): framing, reflect padding, window sums and the 3,584 offset all line up.
  // Tones only: the Nyquist bin, which the model never sees, stays empty.
  std::vector<float> segment = music(kSegment, 440, 0.4f, 1, 0.0f);
  const std::vector<float> right = music(kSegment, 660, 0.2f, 2, 0.0f);
  segment.insert(segment.end(), right.begin(), right.end());
  Result<DemucsInput> input = transforms_->frontend(segment, kNever);
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->spectrogram.size(), 4u * 2048 * 336);
  EXPECT_NEAR(input->waveform_mean, 0.0f, 1e-3f);
  const std::vector<float> zeros(kWaveformValues, 0.0f);
  Result<std::vector<float>> back = transforms_->backend(input->spectrogram, zeros, *input, kNever);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), kWaveformValues);
  // The spectrogram comes back scaled by deviation / (deviation + 1e-5), as the normalisation leaves it,
  // plus the constant spectrum its mean becomes (negligible).
  const float scale = input->spectrogram_deviation / (input->spectrogram_deviation + 1e-5f);
  // Away from the edges every sample comes back. The first 1,536 and last 1,452 samples of each channel
  // also get the two empty frames' window weight in the divisor, so there the branch is attenuated:
  // exactly by half at the first sample.
  for (size_t c = 0; c < 2; ++c) {
    for (size_t t = 1'536; t < kSegment - 1'452; t += 7) {
      const size_t i = c * kSegment + t;
      ASSERT_NEAR((*back)[i], scale * segment[i] + input->waveform_mean, 1e-4f) << i;
    }
    const size_t first = c * kSegment;
    EXPECT_NEAR((*back)[first], 0.5f * scale * segment[first] + input->waveform_mean, 1e-4f);
  }
}

TEST_F(DemucsTransforms, FrontendPutsBinsAndFramesWhereTheModelReadsThem) {
  // A pure tone on bin 64 of the 4,096-point frame in the left channel only: its energy sits in plane 0/1
  // at bin 64 for every frame, and the right planes hold only the normalisation's offset.
  std::vector<float> segment(kWaveformValues, 0.0f);
  for (size_t i = 0; i < kSegment; ++i) {
    segment[i] =
        static_cast<float>(std::cos(2 * std::numbers::pi * static_cast<double>((64 * i) % 4096) / 4096));
  }
  Result<DemucsInput> input = transforms_->frontend(segment, kNever);
  ASSERT_TRUE(input.has_value());
  auto raw = [&](size_t plane, size_t bin, size_t frame) {
    const float v = input->spectrogram[(plane * 2048 + bin) * 336 + frame];
    return v * (input->spectrogram_deviation + 1e-5f) + input->spectrogram_mean;
  };
  for (size_t f : {size_t{0}, size_t{100}, size_t{333}}) {  // 334 and 335 reach the reflected end
    const float magnitude = std::hypot(raw(0, 64, f), raw(1, 64, f));
    EXPECT_NEAR(magnitude, 1024.0f / 64, 0.05f) << f;  // sum of the Hann window / 2, scaled by 1/64
    EXPECT_NEAR(raw(0, 70, f), 0.0f, 1e-3f);
    EXPECT_NEAR(raw(2, 64, f), 0.0f, 1e-3f);
  }
}

TEST_F(DemucsTransforms, InvalidSegmentsAreRefused) {
  EXPECT_TRUE(
      is_internal(transforms_->frontend(std::vector<float>(100), kNever).error(), "invalid Demucs segment"));
  std::vector<float> segment(kWaveformValues, 0.1f);
  segment[kSegment + 5] = INFINITY;
  EXPECT_TRUE(is_internal(transforms_->frontend(segment, kNever).error(), "invalid Demucs segment"));
}

class DemucsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = inference::InferenceEngine::create(false, "/cache", nullptr);
    ASSERT_TRUE(created.has_value());
    engine_ = *created;
  }
  Result<std::pair<std::vector<float>, std::vector<float>>> separate(
      const std::string& model, const std::vector<float>& left, const std::vector<float>& right,
      std::vector<uint64_t>* progress = nullptr) {
    return separate_44100(*engine_, stand_in_model(model), left, right, kNever, [progress](uint64_t done) {
      if (progress != nullptr) progress->push_back(done);
    });
  }
  std::shared_ptr<inference::InferenceEngine> engine_;
};

// The waveform the pass-through model returns is normalised with (deviation + 1e-5) and restored with the
// deviation alone, so it comes back scaled by deviation / (deviation + 1e-5): negligible for a segment
// full of audio, about 2e-4 for a short input padded with zeros. The scale of a one-segment input.
float normalisation_scale(const std::vector<float>& left, const std::vector<float>& right) {
  double total = 0;
  for (float v : left) total += v;
  for (float v : right) total += v;
  const double mean = total / (2.0 * kSegment);
  double squares = (2.0 * kSegment - 2.0 * left.size()) * mean * mean;
  for (float v : left) squares += (v - mean) * (v - mean);
  for (float v : right) squares += (v - mean) * (v - mean);
  const double deviation = std::sqrt(squares / (2.0 * kSegment - 1));
  return static_cast<float>(deviation / (deviation + 1e-5));
}

TEST_F(DemucsEngine, PassThroughModelGivesTheInputBack) {
  // One short segment; a two-segment input whose second segment holds a single new sample.
  for (size_t n : {size_t{5'000}, size_t{257'986}}) {
    SCOPED_TRACE(n);
    const std::vector<float> left = music(n, 330, 0.5f, 3);
    const std::vector<float> right = music(n, 550, 0.3f, 4);
    const float scale = n < kHop ? normalisation_scale(left, right) : 1.0f;
    std::vector<uint64_t> progress;
    auto voice = separate("demucs-pass.onnx", left, right, &progress);
    ASSERT_TRUE(voice.has_value()) << voice.error();
    ASSERT_EQ(voice->first.size(), n);
    ASSERT_EQ(voice->second.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(voice->first[i], scale * left[i], 1e-4f) << i;
      ASSERT_NEAR(voice->second[i], scale * right[i], 1e-4f) << i;
    }
    const std::vector<uint64_t> expected =
        n == 5'000 ? std::vector<uint64_t>{5'000} : std::vector<uint64_t>{257'985, 257'986};
    EXPECT_EQ(progress, expected);
  }
  EXPECT_TRUE(engine_->resident().demucs);
}

TEST_F(DemucsEngine, EmptyChannelsRunNoModel) {
  auto voice = separate("demucs-pass.onnx", {}, {});
  ASSERT_TRUE(voice.has_value());
  EXPECT_TRUE(voice->first.empty());
  EXPECT_TRUE(voice->second.empty());
  EXPECT_EQ(engine_->sessions_created(), 0u);
}

TEST_F(DemucsEngine, FailuresLeaveNoSessionLoaded) {
  const std::vector<float> x = music(3'000, 200, 0.5f, 5);
  struct Row {
    const char* model;
    std::vector<float> right;
    ErrorCode code;
    std::optional<std::string> detail;
  };
  for (const Row& row :
       {Row{"demucs-pass.onnx", music(2'999, 200, 0.5f, 5), ErrorCode::Internal, "Demucs channel length"},
        Row{"demucs-nan.onnx", x, ErrorCode::InferenceFailed, std::nullopt},
        Row{"demucs-short.onnx", x, ErrorCode::InferenceFailed, std::nullopt}}) {
    SCOPED_TRACE(row.model);
    ASSERT_TRUE(engine_->with_demucs_session(stand_in_model("demucs-pass.onnx"),
                                             [](Ort::Session&) -> Result<bool> { return true; }));
    auto voice = separate(row.model, x, row.right);
    ASSERT_FALSE(voice.has_value());
    EXPECT_EQ(voice.error().code, row.code);
    EXPECT_EQ(voice.error().detail, row.detail);
    EXPECT_EQ(engine_->resident(), inference::InferenceEngine::Resident{});
  }
}

class DemucsConcurrency : public DemucsEngine {};

TEST_F(DemucsConcurrency, CancelStopsANeverEndingModel) {
  std::atomic<bool> flag{false};
  const CancelCheck cancel = [&flag] { return flag.load(std::memory_order_acquire); };
  const std::vector<float> x = music(2'000, 300, 0.3f, 6);
  auto run = std::async(std::launch::async, [&] {
    return separate_44100(*engine_, stand_in_model("demucs-never-ending.onnx"), x, x, cancel, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto at = std::chrono::steady_clock::now();
  flag.store(true, std::memory_order_release);
  auto out = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - at, test::kEngineStopLimit);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(is_internal(out.error(), "cancelled"));
  EXPECT_EQ(engine_->resident(), inference::InferenceEngine::Resident{});
}

}  // namespace
}  // namespace corvel::audio_demucs

// The echo-removal and separation pipelines on real working files: the source's rate, layout and length
// come back exactly, progress rises to the whole recording, and a cancel ends them promptly and cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <numbers>
#include <thread>

#include "corvel/audio_effects.h"
#include "corvel/inference.h"
#include "support/audio_support.h"
#include "support/denoiser_models.h"
#include "support/inference_support.h"

namespace corvel::audio {
namespace {

using test::is_internal;
using test::stand_in_model;

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Interleaved tones, a different one per channel.
std::vector<float> recording(size_t frames, uint32_t rate, uint32_t channels) {
  std::vector<float> x(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      x[i * channels + c] =
          0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * (220.0 + 110 * c) * i / rate));
    }
  }
  return x;
}

size_t threads_of_process() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

class AudioEffects : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = inference::InferenceEngine::create(false, scratch_.path() / "cache", nullptr);
    ASSERT_TRUE(created.has_value());
    engine_ = *created;
  }
  std::filesystem::path working_file(const std::vector<float>& samples) {
    const std::filesystem::path path = scratch_ / "source.pcm";
    EXPECT_TRUE(write_pcm_f32_cancellable(path, samples, fresh_flag()).has_value());
    return path;
  }

  test::TempDir scratch_;
  AudioTools tools_{CORVEL_FFMPEG_PATH, CORVEL_FFPROBE_PATH};
  std::shared_ptr<inference::InferenceEngine> engine_;
};

// Every rate the studio accepts, mono and stereo.
struct Layout {
  uint32_t rate;
  uint32_t channels;
};
constexpr Layout kLayouts[] = {{16'000, 1}, {16'000, 2}, {22'050, 1}, {22'050, 2}, {44'100, 1},
                               {44'100, 2}, {48'000, 1}, {48'000, 2}, {96'000, 1}, {96'000, 2}};

// A quarter second and a few frames: the resampler's own rounding must not change the length.
size_t frames_at(uint32_t rate) { return rate / 4 + 7; }

void expect_rising_to(const std::vector<uint64_t>& progress, uint64_t total) {
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::ranges::is_sorted(progress));
  EXPECT_EQ(progress.back(), total);
}

TEST_F(AudioEffects, EchoRemovalKeepsOneSamplePerSourceFrame) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(::testing::Message() << layout.rate << " Hz, " << layout.channels << " channel(s)");
    const std::vector<float> source = recording(frames_at(layout.rate), layout.rate, layout.channels);
    std::vector<uint64_t> progress;
    JobResult<std::vector<float>> echo =
        dereverb_pcm(tools_, *engine_, stand_in_model("sidon-ramp.tar"), working_file(source), layout.rate,
                     layout.channels, fresh_flag(), [&progress](uint64_t done) { progress.push_back(done); });
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->size(), frames_at(layout.rate));
    expect_rising_to(progress, source.size());
  }
}

TEST_F(AudioEffects, DenoiseKeepsTheLayoutAndReportsEachChannel) {
  const std::filesystem::path archive = test::write_denoiser_archive(scratch_, "denoise.tar");
  for (const Layout& layout : {Layout{22'050, 2}, Layout{48'000, 1}}) {
    SCOPED_TRACE(::testing::Message() << layout.rate << " Hz, " << layout.channels << " channel(s)");
    const size_t frames = frames_at(layout.rate);
    const std::vector<float> source = recording(frames, layout.rate, layout.channels);
    std::vector<uint64_t> progress;
    JobResult<std::vector<float>> denoised =
        denoise_pcm(tools_, *engine_, archive, working_file(source), layout.rate, layout.channels,
                    Strength::Full, fresh_flag(), [&progress](uint64_t done) { progress.push_back(done); });
    ASSERT_TRUE(denoised.has_value());
    EXPECT_EQ(denoised->size(), source.size());
    // Strictly rising, and every channel ends on its own share of the whole.
    EXPECT_TRUE(std::ranges::adjacent_find(progress, std::greater_equal<>()) == progress.end());
    for (uint32_t c = 1; c <= layout.channels; ++c) {
      EXPECT_NE(std::ranges::find(progress, c * frames), progress.end()) << c;
    }
    expect_rising_to(progress, source.size());
  }
}

TEST(AudioEffectsTables, DenoiseStrengthGains) {
  EXPECT_EQ(denoise_gain(Strength::Light), 0.35f);
  EXPECT_EQ(denoise_gain(Strength::Medium), 0.65f);
  EXPECT_EQ(denoise_gain(Strength::Full), 1.0f);
}

TEST_F(AudioEffects, SeparationKeepsTheSourceLayoutAndLength) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(::testing::Message() << layout.rate << " Hz, " << layout.channels << " channel(s)");
    const std::vector<float> source = recording(frames_at(layout.rate), layout.rate, layout.channels);
    std::vector<uint64_t> progress;
    JobResult<SeparatedAudio> stems =
        vocals_pcm(tools_, *engine_, stand_in_model("demucs-pass.onnx"), working_file(source), layout.rate,
                   layout.channels, fresh_flag(), [&progress](uint64_t done) { progress.push_back(done); });
    ASSERT_TRUE(stems.has_value());
    ASSERT_EQ(stems->vocals.size(), source.size());
    ASSERT_EQ(stems->music.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      ASSERT_NEAR(stems->vocals[i] + stems->music[i], source[i], 1e-6f) << i;
    }
    expect_rising_to(progress, source.size());
  }
}

TEST_F(AudioEffects, PassThroughSeparationGivesTheVoiceBack) {
  // At 44.1 kHz no resampling happens: the voice is the source, the music what is left (nothing). A mono
  // source is separated as two equal channels, averaged back to one.
  for (uint32_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    const std::vector<float> source = recording(44'100, 44'100, channels);
    JobResult<SeparatedAudio> stems =
        vocals_pcm(tools_, *engine_, stand_in_model("demucs-pass.onnx"), working_file(source), 44'100,
                   channels, fresh_flag(), nullptr);
    ASSERT_TRUE(stems.has_value());
    ASSERT_EQ(stems->vocals.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      ASSERT_NEAR(stems->vocals[i], source[i], 1e-4f) << i;
      ASSERT_NEAR(stems->music[i], 0.0f, 1e-4f) << i;
    }
  }
}

TEST_F(AudioEffects, EchoRemovalResultIsSpreadOverTheChannels) {
  const std::vector<float> mono{0.5f, -0.25f, 1.0f};
  JobResult<std::vector<float>> one = duplicate_mono(mono, 1, fresh_flag());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, mono);
  JobResult<std::vector<float>> two = duplicate_mono(mono, 2, fresh_flag());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f, 1.0f, 1.0f}));

  CancelFlag set = fresh_flag();
  set->store(true);
  ASSERT_FALSE(duplicate_mono(mono, 2, set).has_value());
  EXPECT_TRUE(duplicate_mono(mono, 2, set).error().is_cancelled());
}

TEST_F(AudioEffects, ThreeChannelsAreRefusedBeforeAnythingIsRead) {
  JobResult<std::vector<float>> spread = duplicate_mono(std::vector<float>{1, 2}, 3, fresh_flag());
  ASSERT_FALSE(spread.has_value());
  EXPECT_TRUE(is_internal(*spread.error().error, "invalid echo export channels"));
  JobResult<SeparatedAudio> stems = vocals_pcm(tools_, *engine_, stand_in_model("demucs-pass.onnx"),
                                               scratch_ / "absent.pcm", 48'000, 3, fresh_flag(), nullptr);
  ASSERT_FALSE(stems.has_value());
  EXPECT_TRUE(is_internal(*stems.error().error, "invalid separation channels"));
}

TEST_F(AudioEffects, EngineFailuresPassThroughWhenNotCancelled) {
  const std::filesystem::path pcm = working_file(recording(8'000, 16'000, 1));
  JobResult<SeparatedAudio> stems =
      vocals_pcm(tools_, *engine_, stand_in_model("demucs-nan.onnx"), pcm, 16'000, 1, fresh_flag(), nullptr);
  ASSERT_FALSE(stems.has_value());
  ASSERT_FALSE(stems.error().is_cancelled());
  EXPECT_EQ(stems.error().error->code, ErrorCode::InferenceFailed);
  JobResult<std::vector<float>> echo =
      dereverb_pcm(tools_, *engine_, stand_in_model("sidon-long.tar"), pcm, 16'000, 1, fresh_flag(), nullptr);
  ASSERT_FALSE(echo.has_value());
  EXPECT_TRUE(is_internal(*echo.error().error, "Sidon decoder output"));
  EXPECT_EQ(engine_->resident(), inference::InferenceEngine::Resident{});
}

class AudioEffectsConcurrency : public AudioEffects {
 protected:
  // Starts `pipeline` on its own thread, sets the flag once the never-ending model has run a while and
  // checks that the pipeline ends cancelled, promptly, with no session and no thread left behind.
  template <typename Pipeline>
  void expect_prompt_cancel(Pipeline pipeline) {
    // A runtime may start a helper thread of its own at the process's first thread (ThreadSanitizer
    // does): one thread started and joined first makes it part of the count before.
    std::thread([] {}).join();
    const size_t threads_before = threads_of_process();
    CancelFlag flag = fresh_flag();
    std::optional<decltype(pipeline(flag))> out;
    std::atomic<bool> ended{false};
    // A joined thread rather than std::async: the async state's thread may still be exiting after
    // get() returns, which would count as a thread left behind.
    std::thread run([&] {
      out.emplace(pipeline(flag));
      ended.store(true, std::memory_order_release);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const bool ended_early = ended.load(std::memory_order_acquire);
    const auto at = std::chrono::steady_clock::now();
    flag->store(true, std::memory_order_release);
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - at, test::kEngineStopLimit);
    ASSERT_FALSE(ended_early);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_TRUE(out->error().is_cancelled());
    EXPECT_EQ(engine_->resident(), inference::InferenceEngine::Resident{});
    // A thread that has been told to end may take a moment to leave the process's list.
    const auto stop_by = std::chrono::steady_clock::now() + test::kStopLimit;
    while (threads_of_process() != threads_before && std::chrono::steady_clock::now() < stop_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(threads_of_process(), threads_before);
  }
};

TEST_F(AudioEffectsConcurrency, CancelDuringEchoRemovalEndsCancelled) {
  const std::filesystem::path pcm = working_file(recording(12'000, 48'000, 2));
  expect_prompt_cancel([&](const CancelFlag& flag) {
    return dereverb_pcm(tools_, *engine_, stand_in_model("sidon-never-ending.tar"), pcm, 48'000, 2, flag,
                        nullptr);
  });
}

TEST_F(AudioEffectsConcurrency, CancelDuringSeparationEndsCancelled) {
  const std::filesystem::path pcm = working_file(recording(12'000, 48'000, 2));
  expect_prompt_cancel([&](const CancelFlag& flag) {
    return vocals_pcm(tools_, *engine_, stand_in_model("demucs-never-ending.onnx"), pcm, 48'000, 2, flag,
                      nullptr);
  });
}

}  // namespace
}  // namespace corvel::audio

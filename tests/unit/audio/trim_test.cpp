#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "corvel/audio_pcm.h"
#include "corvel/audio_trim.h"
#include "unit/audio/audio_support.h"

namespace corvel::audio {
namespace {

using test::fresh_flag;

constexpr uint32_t kRate = 48000;

// Mono speech stand-in: a 400 Hz tone at 0.5 everywhere except the silent ranges (in seconds).
std::vector<float> tone_with_silences(double seconds, std::vector<std::pair<double, double>> silences) {
  std::vector<float> mono(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < mono.size(); ++i) {
    mono[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 400.0f * static_cast<float>(i) / kRate);
  }
  for (auto [from, to] : silences) {
    for (size_t i = static_cast<size_t>(from * kRate); i < static_cast<size_t>(to * kRate) && i < mono.size();
         ++i)
      mono[i] = 0.0f;
  }
  return mono;
}

std::vector<TrimPause> detect(const std::vector<float>& mono, TrimMinPause min = TrimMinPause::One,
                              SilenceLevel level = SilenceLevel::Medium) {
  auto pauses = detect_trim_pauses(mono, kRate, min, level, fresh_flag());
  EXPECT_TRUE(pauses);
  return pauses ? *pauses : std::vector<TrimPause>{};
}

TEST(TrimSettings, ThresholdsAndMinimumPauses) {
  EXPECT_EQ(silence_db(SilenceLevel::Low), -45);
  EXPECT_EQ(silence_db(SilenceLevel::Medium), -35);
  EXPECT_EQ(silence_db(SilenceLevel::High), -25);
  EXPECT_NEAR(silence_threshold(SilenceLevel::Medium), 0.017783f, 1e-6f);
  EXPECT_NEAR(silence_threshold(SilenceLevel::Low), 0.0056234f, 1e-6f);
  EXPECT_NEAR(silence_threshold(SilenceLevel::High), 0.056234f, 1e-5f);
  EXPECT_EQ(min_pause_seconds(TrimMinPause::Half), 0.5);
  EXPECT_EQ(min_pause_seconds(TrimMinPause::One), 1.0);
  EXPECT_EQ(min_pause_seconds(TrimMinPause::Two), 2.0);
}

TEST(TrimDetection, SilentMeansRmsStrictlyBelowThreshold) {
  // Three seconds of a constant level: one run over every window, or none.
  for (const auto& [level, silent] : {std::pair{0.0177f, true}, std::pair{0.0178f, false}}) {
    const auto pauses = detect(std::vector<float>(3 * kRate, level));
    EXPECT_EQ(pauses.size(), silent ? 1u : 0u) << level;
  }
  EXPECT_TRUE(detect(std::vector<float>(3 * kRate, std::nanf(""))).empty());
  EXPECT_TRUE(detect(std::vector<float>(2399, 0.0f)).empty());  // shorter than one window
}

TEST(TrimDetection, PauseTimesAndSavedSeconds) {
  const auto pauses = detect(tone_with_silences(5.0, {{2.0, 3.5}}));
  ASSERT_EQ(pauses.size(), 1u);
  const TrimPause& p = pauses[0];
  EXPECT_DOUBLE_EQ(p.start, 2.0);
  EXPECT_DOUBLE_EQ(p.end, 3.5);
  EXPECT_DOUBLE_EQ(p.cut_start, 2.25);
  EXPECT_DOUBLE_EQ(p.cut_end, 3.25);
  EXPECT_DOUBLE_EQ(p.saved_seconds, (480.0 + 156000 - 108000) / 48000);
  EXPECT_FALSE(p.kept);
  EXPECT_TRUE(is_uuid(p.id));
}

TEST(TrimDetection, RunsAtTheEdgesAndTheMinimum) {
  // Exactly 0.5 s with a minimum of 0.5 s gives nothing to cut; 0.55 s cuts 0.05 s.
  EXPECT_TRUE(detect(tone_with_silences(3.0, {{1.0, 1.5}}), TrimMinPause::Half).empty());
  const auto longer = detect(tone_with_silences(3.0, {{1.0, 1.55}}), TrimMinPause::Half);
  ASSERT_EQ(longer.size(), 1u);
  EXPECT_NEAR(longer[0].cut_end - longer[0].cut_start, 0.05, 1e-9);
  // A silent start begins at 0; a silent end stops at the last complete window.
  const auto edges = detect(tone_with_silences(5.01, {{0.0, 1.5}, {3.0, 5.01}}));
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].start, 0.0);
  EXPECT_DOUBLE_EQ(edges[1].end, 5.0);
  EXPECT_LT(edges[0].end, edges[1].start);
  EXPECT_TRUE(detect(tone_with_silences(5.0, {{1.0, 1.9}})).empty());  // below the 1 s minimum
  EXPECT_TRUE(detect_trim_pauses(tone_with_silences(5.0, {{2.0, 3.5}}), kRate, TrimMinPause::One,
                                 SilenceLevel::Medium, fresh_flag(true))
                  .error()
                  .is_cancelled());
}

TEST(TrimDetection, ReadsTheRawFile) {
  test::TempDir dir;
  auto mono = tone_with_silences(5.0, {{2.0, 3.5}});
  std::vector<float> stereo;
  for (float v : mono) stereo.insert(stereo.end(), {v, v});
  test::write_floats(dir / "a.pcm", stereo);
  auto pauses = detect_trim_pauses_cancellable(dir / "a.pcm", 2, kRate, TrimMinPause::One,
                                               SilenceLevel::Medium, fresh_flag());
  ASSERT_TRUE(pauses);
  ASSERT_EQ(pauses->size(), 1u);
  EXPECT_DOUBLE_EQ((*pauses)[0].start, 2.0);
}

// The rule read plainly, one window after the other over the mono mix of the interleaved samples:
// (start, end) of each pause.
std::vector<std::pair<double, double>> pauses_by_the_rule(const std::vector<float>& interleaved,
                                                          uint32_t channels, uint32_t rate,
                                                          double min_seconds, float threshold) {
  std::vector<float> mono(interleaved.size() / channels);
  for (size_t f = 0; f < mono.size(); ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono[f] = sum / static_cast<float>(channels);
  }
  const auto w = static_cast<size_t>(std::llround(0.05 * rate));
  const auto m = static_cast<size_t>(std::llround(min_seconds * rate));
  const size_t windows = mono.size() / w;
  const auto silent = [&](size_t k) {
    float sum = 0.0f;
    for (size_t i = k * w; i < (k + 1) * w; ++i) sum += mono[i] * mono[i];
    return std::sqrt(sum / static_cast<float>(w)) < threshold;
  };
  std::vector<std::pair<double, double>> found;
  for (size_t k = 0; k < windows;) {
    if (!silent(k)) {
      ++k;
      continue;
    }
    const size_t h = k * w;
    while (k < windows && silent(k)) ++k;
    const size_t e = k * w;
    const double start = static_cast<double>(h) / rate, end = static_cast<double>(e) / rate;
    if (e - h >= m && end - 0.25 > start + 0.25) found.emplace_back(start, end);
  }
  return found;
}

// Speech-like stand-in whose quiet parts sit right around the silence level, with a few broken samples,
// so that many windows are decided by the last bits of their sums.
std::vector<float> uneven_recording(uint32_t rate, uint32_t channels, double seconds, float threshold,
                                    uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> out(static_cast<size_t>(seconds * rate) * channels);
  size_t f = 0;
  const size_t frames = out.size() / channels;
  while (f < frames) {
    const size_t length = std::min(frames - f, static_cast<size_t>(rate * (0.05 + (rng() % 250) / 100.0)));
    const int kind = static_cast<int>(rng() % 5);
    // A near-threshold hiss: uniform noise of RMS level × threshold, level in 0.8 … 1.2.
    const float hiss = threshold * (0.8f + 0.4f * static_cast<float>(rng() % 1000) / 1000.0f) * 1.7320508f;
    for (size_t i = 0; i < length; ++i, ++f) {
      for (uint32_t c = 0; c < channels; ++c) {
        float v = 0.0f;
        if (kind == 0) v = 0.4f * std::sin(static_cast<float>(f) * 0.07f + static_cast<float>(c));
        if (kind == 1) v = hiss * unit(rng);
        if (kind == 2 && c % 2 == 1) v = -out[f * channels + c - 1];  // antiphase pairs cancel in the mix
        if (kind == 2 && c % 2 == 0) v = 0.3f * unit(rng);
        // Levels a few millionths off the threshold, changing every quarter window: whether such a
        // window is silent depends on its sum's last bits.
        if (kind == 3) v = threshold * (1.0f + 4e-6f * static_cast<float>((f / 600 * 7919) % 11) - 2e-5f);
        out[f * channels + c] = v;
      }
    }
  }
  out[rate * channels / 3] = std::nanf("");
  out[rate * channels * 2] = std::numeric_limits<float>::infinity();
  return out;
}

// Windows are summed side by side and the file is walked block by block as it is read; the pauses must
// be exactly those of the plain reading, through the file and through the mono signal alike.
TEST(TrimDetection, FileWalkMatchesTheRuleReadPlainly) {
  struct Case {
    uint32_t rate, channels;
    TrimMinPause min;
    SilenceLevel level;
  };
  test::TempDir dir;
  uint32_t seed = 1;
  for (const Case c : {Case{48000, 2, TrimMinPause::Half, SilenceLevel::Medium},
                       Case{44100, 1, TrimMinPause::One, SilenceLevel::Low},
                       Case{44100, 3, TrimMinPause::Half, SilenceLevel::High},
                       Case{16000, 2, TrimMinPause::Two, SilenceLevel::Medium}}) {
    const float threshold = silence_threshold(c.level);
    // 20.03 s: the last window is incomplete and never examined.
    const auto samples = uneven_recording(c.rate, c.channels, 20.03, threshold, seed++);
    const auto expected =
        pauses_by_the_rule(samples, c.channels, c.rate, min_pause_seconds(c.min), threshold);
    ASSERT_GE(expected.size(), 2u) << c.rate;  // the stand-in has pauses to find
    test::write_floats(dir / "a.pcm", samples);
    auto from_file =
        detect_trim_pauses_cancellable(dir / "a.pcm", c.channels, c.rate, c.min, c.level, fresh_flag());
    ASSERT_TRUE(from_file);
    auto from_mono = detect_trim_pauses(mono_mix(samples, c.channels), c.rate, c.min, c.level, fresh_flag());
    ASSERT_TRUE(from_mono);
    for (const auto* found : {&*from_file, &*from_mono}) {
      std::vector<std::pair<double, double>> got;
      for (const TrimPause& p : *found) got.emplace_back(p.start, p.end);
      EXPECT_EQ(got, expected) << c.rate << " Hz, " << c.channels << " channels";
    }
  }
}

TrimPause cut(double cut_start, double cut_end, bool kept = false) {
  TrimPause p;
  p.id = new_uuid();
  p.start = cut_start - 0.25;
  p.end = cut_end + 0.25;
  p.cut_start = cut_start;
  p.cut_end = cut_end;
  p.kept = kept;
  return p;
}

TEST(TrimRetained, DurationAfterCuts) {
  EXPECT_EQ(retained_duration_ms(480000, kRate, std::vector{cut(4.5, 5.5)}), 8990u);
  EXPECT_EQ(retained_duration_ms(480000, kRate, std::vector{cut(4.5, 5.5, true)}), 10000u);
  EXPECT_EQ(retained_duration_ms(480000, kRate, {}), 10000u);
  // Overlapping cuts are cut as one range.
  EXPECT_EQ(retained_duration_ms(480000, kRate, std::vector{cut(4.5, 5.5), cut(5.0, 6.0)}),
            retained_duration_ms(480000, kRate, std::vector{cut(4.5, 6.0)}));
  // A cut reaching past the end stops at the end: no joint, no crossfade credit.
  EXPECT_EQ(retained_duration_ms(480000, kRate, std::vector{cut(9.0, 12.0)}), 9000u);
}

TEST(TrimApply, EveryPauseKeptCopiesTheInput) {
  const auto mono = tone_with_silences(3.0, {{1.0, 2.5}});
  std::vector<TrimPause> pauses = detect(mono);
  ASSERT_EQ(pauses.size(), 1u);
  pauses[0].kept = true;
  auto out = apply_trim_cancellable(mono, 1, kRate, pauses, fresh_flag());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, mono);
}

// Without the crossfade a cut between a crest and a trough of the tone jumps by a whole 1.0.
TEST(TrimApply, JointsAreCrossfadedWithoutClicks) {
  for (uint32_t channels : {1u, 2u}) {
    const auto mono = tone_with_silences(3.0, {});
    std::vector<float> samples;
    for (float v : mono)
      for (uint32_t c = 0; c < channels; ++c) samples.push_back(c == 0 ? v : -v);
    // 400 Hz at 48 kHz: 120 samples per period; frame 48030 is a crest, 72090 a trough.
    const std::vector<TrimPause> pauses = {cut(48030.0 / kRate, 72090.0 / kRate)};
    auto out = apply_trim_cancellable(samples, channels, kRate, pauses, fresh_flag());
    ASSERT_TRUE(out);
    const uint64_t frames = out->size() / channels;
    EXPECT_EQ(frames, 144000u - 24060u - 480u);
    EXPECT_EQ(retained_duration_ms(144000, kRate, pauses),
              static_cast<uint32_t>(std::llround(frames / 48.0)));
    // The tone itself moves at most 0.5 × 2π × 400 / 48000 ≈ 0.026 per sample; the fade adds little.
    float worst = 0.0f;
    for (uint64_t f = 1; f < frames; ++f)
      worst = std::max(worst, std::fabs((*out)[f * channels] - (*out)[(f - 1) * channels]));
    EXPECT_LT(worst, 0.06f) << channels << " channels";
    // Before the joint the input is untouched; after the fade the input continues from the cut's end.
    EXPECT_EQ((*out)[(48030 - 480 - 1) * channels], samples[(48030 - 480 - 1) * channels]);
    EXPECT_EQ((*out)[48030 * channels], samples[72570 * channels]);
  }
}

// A linear fade would keep two equal levels flat across the joint; equal power lifts its middle by √2
// and weighs the old part with cos θ, the new one with sin θ, θ reaching π/2 on the last frame.
TEST(TrimApply, JointsFadeWithEqualPowerNotLinearly) {
  std::vector<float> mono(3 * kRate, 0.5f);
  std::fill(mono.begin() + 2 * kRate, mono.end(), -0.25f);
  auto out = apply_trim_cancellable(mono, 1, kRate, std::vector{cut(1.0, 2.0)}, fresh_flag());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u * kRate - 480u);
  const uint64_t joint = kRate - 480;
  for (uint64_t i = 0; i < 480; ++i) {
    const float theta = static_cast<float>(i) * 1.5707964f / 479.0f;
    EXPECT_NEAR((*out)[joint + i], 0.5f * std::cos(theta) - 0.25f * std::sin(theta), 1e-6f) << "frame " << i;
  }
  // At the middle of the fade both parts weigh about 0.707: 0.5 × 0.707 − 0.25 × 0.707 ≈ 0.177, where
  // a linear fade gives 0.125.
  EXPECT_NEAR((*out)[joint + 240], 0.177f, 0.002f);
  EXPECT_EQ((*out)[joint - 1], 0.5f);
  EXPECT_EQ((*out)[joint + 480], -0.25f);
}

TEST(TrimApply, FirstSegmentIsNeverFaded) {
  // A pause at the very start: 0.25 s stay, then the cut, then the speech joined with a crossfade.
  const auto mono = tone_with_silences(4.0, {{0.0, 2.0}});
  const auto pauses = detect(mono);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].start, 0.0);
  auto out = apply_trim_cancellable(mono, 1, kRate, pauses, fresh_flag());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 4u * kRate - 72000u - 480u);
  EXPECT_EQ(std::vector<float>(out->begin(), out->begin() + 12000 - 480),
            std::vector<float>(12000 - 480, 0.0f));
  EXPECT_EQ(retained_duration_ms(mono.size(), kRate, pauses),
            static_cast<uint32_t>(std::llround(out->size() / 48.0)));
}

// Cut inside the caller's buffer, every kind of cut list gives exactly the copy's result.
TEST(TrimApply, CutInPlaceMatchesTheCopy) {
  const auto mono = tone_with_silences(6.0, {{2.5, 3.5}});
  const std::vector<std::vector<TrimPause>> lists = {
      {},
      {cut(1.0, 2.0)},
      {cut(1.0, 1.5), cut(1.2, 2.0), cut(4.0, 4.3)},  // overlapping
      {cut(1.0, 2.0), cut(2.005, 3.0)},               // a part shorter than the crossfade between
      {cut(0.0, 0.5), cut(5.5, 9.0)},                 // at the start, past the end
      {cut(1.0, 2.0, true), cut(3.0, 4.0)},
  };
  for (uint32_t channels : {1u, 2u}) {
    std::vector<float> samples;
    for (float v : mono)
      for (uint32_t c = 0; c < channels; ++c) samples.push_back(c == 0 ? v : -0.5f * v);
    samples.push_back(0.25f);  // an incomplete last frame in stereo
    for (const auto& pauses : lists) {
      auto copied =
          apply_trim_cancellable(std::span<const float>(samples), channels, kRate, pauses, fresh_flag());
      auto in_place =
          apply_trim_cancellable(std::vector<float>(samples), channels, kRate, pauses, fresh_flag());
      ASSERT_TRUE(copied && in_place);
      EXPECT_EQ(*in_place, *copied) << channels << " channels, " << pauses.size() << " pauses";
    }
    EXPECT_TRUE(
        apply_trim_cancellable(std::vector<float>(samples), channels, kRate, lists[1], fresh_flag(true))
            .error()
            .is_cancelled());
  }
}

TEST(TrimApply, OverlappingCutsAndCancel) {
  const auto mono = tone_with_silences(3.0, {});
  auto one = apply_trim_cancellable(mono, 1, kRate, std::vector{cut(1.0, 1.5), cut(1.2, 2.0)}, fresh_flag());
  auto merged = apply_trim_cancellable(mono, 1, kRate, std::vector{cut(1.0, 2.0)}, fresh_flag());
  ASSERT_TRUE(one && merged);
  EXPECT_EQ(*one, *merged);
  EXPECT_TRUE(apply_trim_cancellable(mono, 1, kRate, std::vector{cut(1.0, 2.0)}, fresh_flag(true))
                  .error()
                  .is_cancelled());
  // An incomplete last frame is dropped.
  auto odd = apply_trim_cancellable(std::vector<float>(7, 0.1f), 2, kRate, {}, fresh_flag());
  EXPECT_EQ(odd->size(), 6u);
}

}  // namespace
}  // namespace corvel::audio

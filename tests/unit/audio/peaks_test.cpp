#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "corvel/audio_peaks.h"
#include "corvel/image.h"
#include "unit/audio/audio_support.h"

namespace corvel::audio {
namespace {

using test::failure_code;
using test::fresh_flag;
using test::TempDir;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Writes the samples as a mono PCM file and builds its peaks file; the peaks file's text.
std::string peaks_text_of(const TempDir& dir, const std::vector<float>& mono) {
  test::write_floats(dir / "a.pcm", mono);
  auto path = build_peaks_file_cancellable(dir / "a.pcm", 1, dir.path(), "id-source", fresh_flag());
  if (!path) throw std::runtime_error("peaks file not built");
  EXPECT_EQ(*path, dir / "id-source-peaks.json");
  return test::read_file(*path);
}

TEST(PeaksFile, ExactTextOfATinyRecording) {
  TempDir dir;
  std::vector<float> mono(257, 0.5f);
  mono[3] = -0.25f;
  mono[9] = 1.0f;
  mono[256] = 0.1f;
  EXPECT_EQ(peaks_text_of(dir, mono), R"({"base":256,"levels":[[-0.25,1.0,0.1,0.1],[-0.25,1.0]]})");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "id-source-peaks.jpg"));
  EXPECT_EQ(peaks_text_of(dir, {}), R"({"base":256,"levels":[[]]})");
  // Stereo is mixed to mono first.
  test::write_floats(dir / "s.pcm", {1.0f, 0.0f, -1.0f, 0.0f});
  auto stereo = build_peaks_file_cancellable(dir / "s.pcm", 2, dir.path(), "s", fresh_flag());
  ASSERT_TRUE(stereo);
  EXPECT_EQ(test::read_file(*stereo), R"({"base":256,"levels":[[-0.5,0.5]]})");
}

TEST(PeaksFile, LevelsHalveUntilOnePair) {
  std::vector<float> mono(1000);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i) / 1000.0f;
  auto pyramid = build_peak_pyramid(mono, fresh_flag());
  ASSERT_TRUE(pyramid);
  ASSERT_EQ(pyramid->levels.size(), 3u);
  EXPECT_EQ(pyramid->levels[0].size(), 8u);
  EXPECT_EQ(pyramid->levels[0][6], 0.768f);  // the last pair covers 232 samples
  EXPECT_EQ(pyramid->levels[0][7], 0.999f);
  EXPECT_EQ(pyramid->levels[1], (std::vector<float>{0.0f, 0.511f, 0.512f, 0.999f}));
  EXPECT_EQ(pyramid->levels[2], (std::vector<float>{0.0f, 0.999f}));
  EXPECT_EQ(build_peak_pyramid(std::vector<float>(256, 0.0f), fresh_flag())->levels.size(), 1u);
  // Five pairs: the odd one is carried up unchanged.
  auto five = build_peak_pyramid(std::vector<float>(5 * 256, 0.0f), fresh_flag());
  EXPECT_EQ(five->levels.size(), 4u);
  EXPECT_TRUE(build_peak_pyramid(mono, fresh_flag(true)).error().is_cancelled());
}

// The room the import sets aside for a peaks file: a recording whose every sample is the float with the
// longest text fills exactly that much, at any length, and no float is written longer.
TEST(PeaksFile, LargestFileForALengthIsExactForTheLongestValues) {
  constexpr float kLongest = -1000000061440.0f;
  PeakPyramid one;
  one.levels = {{kLongest}};
  const std::string longest = peaks_json(one);
  ASSERT_EQ(longest, R"({"base":256,"levels":[[-1000000061440.0]]})");
  for (const float other : {-1.17549435e-38f, -0.123456789f, -3.40282347e+38f, -16777216.0f, -1.0e-45f}) {
    one.levels = {{other}};
    EXPECT_LE(peaks_json(one).size(), longest.size()) << other;
  }
  for (const uint64_t frames : {0ull, 1ull, 256ull, 257ull, 5ull * 256, 3ull * 512 + 1, 1'000'000ull}) {
    auto pyramid = build_peak_pyramid(std::vector<float>(frames, kLongest), fresh_flag());
    ASSERT_TRUE(pyramid);
    EXPECT_EQ(max_peaks_file_bytes(frames), peaks_json(*pyramid).size()) << frames << " frames";
  }
}

// A recording holding a block of NaN and a block of infinities imports, and its waveform is still
// answered: the reader takes the null the writer wrote for them as a non-finite value (0.0 in answers).
TEST(PeaksFile, NonFiniteBlocksReadBackAsZeroInsteadOfFailing) {
  TempDir dir;
  std::vector<float> mono(4 * 256, 0.5f);
  std::fill(mono.begin(), mono.begin() + 256, kNaN);
  mono[256 + 10] = kInf;
  mono[512 + 10] = -kInf;
  const std::string text = peaks_text_of(dir, mono);
  EXPECT_TRUE(text.starts_with(R"({"base":256,"levels":[[null,null,0.5,null,null,0.5,0.5,0.5],)")) << text;
  auto answer = peaks_for_range(dir / "id-source-peaks.json", 4, 256, 0.0, 4.0, 4.0);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (std::vector<float>{0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f}));
  auto whole = peaks_for_range(dir / "id-source-peaks.json", 1, 256, 0.0, 4.0, 4.0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (std::vector<float>{0.0f, 0.0f}));  // one pair over all: ±∞, answered 0.0
}

TEST(PeaksFile, ReaderAcceptsBothFormsAndRefusesDamage) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"base":256,"levels":[[1.0,2]]})", true},
      {R"({"levels":[[]],"base":256,"extra":{"a":[1,{"b":null}]}})", true},
      {R"([256,[[0.5,0.75],[0.5,0.75]]])", true},
      {R"({"base":256,"levels":[[null,-1e-05]]})", true},
      {R"({"base":256})", false},
      {R"({"levels":[[]]})", false},
      {R"({"base":256,"base":256,"levels":[[]]})", false},
      {R"({"base":256,"levels":[[]],"levels":[[]]})", false},
      {R"({"base":-1,"levels":[[]]})", false},
      {R"({"base":256.0,"levels":[[]]})", false},
      {R"({"base":null,"levels":[[]]})", false},
      {R"({"base":0,"levels":[[]]})", false},
      {R"({"base":256,"levels":[["1"]]})", false},
      {R"({"base":256,"levels":[[[1]]]})", false},
      {R"({"base":256,"levels":[1]})", false},
      {R"({"base":256,"levels":{}})", false},
      {R"([256])", false},
      {R"([256,[[]],3])", false},
      {R"(256)", false},
      {R"({"base":256,"levels":[[]]} x)", false},
      {"", false},
      {std::string(100, '[') + std::string(100, ']'), false},
      {R"({"base":256,"levels":[[]],"x":)" + std::string(100, '[') + std::string(100, ']') + "}", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_peaks(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().code, ErrorCode::CorruptFile) << c.text;
    }
  }
  auto tuple = parse_peaks(R"([256,[[0.5,0.75]]])");
  EXPECT_EQ(*tuple, (PeakPyramid{256, {{0.5f, 0.75f}}}));
}

TEST(PeaksFile, FloatsReadBackToTheSameValue) {
  PeakPyramid pyramid;
  std::vector<float> values = {0.1f, -0.3f, 1.0f / 3.0f, 1e-7f, 123456.78f, 3e38f, -2.0f, 0.0f};
  for (uint32_t bits = 0x3f000000; bits < 0x3f000000 + 2000; ++bits)
    values.push_back(std::bit_cast<float>(bits));
  pyramid.levels.push_back(values);
  auto back = parse_peaks(peaks_json(pyramid));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pyramid);
}

TEST(PeaksForRange, LevelChoiceAndBuckets) {
  // Level k's pairs hold k and 100 + k so that the answer shows which level was read.
  PeakPyramid pyramid;
  size_t pairs = 3000;
  for (int k = 0; pairs >= 1; ++k, pairs = pairs == 1 ? 0 : (pairs + 1) / 2) {
    pyramid.levels.emplace_back();
    for (size_t i = 0; i < pairs; ++i) {
      pyramid.levels.back().push_back(static_cast<float>(-k));
      pyramid.levels.back().push_back(static_cast<float>(100 + k));
    }
  }
  struct Case {
    uint32_t buckets;
    double start, end;
    float level;
  };
  const std::vector<Case> cases = {
      {800, 0.0, 10.0, 1},   // 600 samples per bucket: floor(log2(600 / 256)) = 1
      {4800, 0.0, 10.0, 0},  // 100 samples per bucket: the finest level, pairs repeated
      {10, 0.0, 10.0, 7},    // 48,000 per bucket: log2(187.5) = 7.55
      {1, 0.0, 10.0, 10},    // 480,000 per bucket: log2(1875) = 10.87
      {1, 0.0, 0.0064, 0},   // 307 samples: log2(1.2) = 0.26
      {1, 0.0, 0.0107, 1},   // 514 samples: log2(2.0) = 1.0
  };
  for (const Case& c : cases) {
    const auto out = peaks_for_range(pyramid, c.buckets, 48000, c.start, c.end, 20.0);
    ASSERT_EQ(out.size(), size_t{c.buckets} * 2);
    EXPECT_EQ(out[0], -c.level) << c.buckets << " buckets over " << c.end;
    EXPECT_EQ(out.back(), 100 + c.level);
  }
  EXPECT_TRUE(peaks_for_range(pyramid, 0, 48000, 0.0, 10.0, 20.0).empty());
  EXPECT_TRUE(peaks_for_range(PeakPyramid{256, {}}, 8, 48000, 0.0, 10.0, 20.0).empty());
  EXPECT_EQ(peaks_for_range(pyramid, 3, 48000, 5.0, 5.0, 20.0), std::vector<float>(6, 0.0f));
  // Beyond the duration the range is cut at the duration, a negative start counts as 0.
  EXPECT_EQ(peaks_for_range(pyramid, 3, 48000, -4.0, 40.0, 20.0),
            peaks_for_range(pyramid, 3, 48000, 0.0, 20.0, 20.0));
  EXPECT_EQ(peaks_for_range(pyramid, 3, 48000, 30.0, 40.0, 20.0), std::vector<float>(6, 0.0f));
}

TEST(PeaksForRange, BucketsReadTheirOwnPairs) {
  PeakPyramid pyramid{256, {{-1, 1, -2, 2, -3, 3, -4, 4}, {-2, 2, -4, 4}, {-4, 4}}};
  // Four buckets of 256 samples: one pair each. Eight buckets of 128: each pair answered twice.
  EXPECT_EQ(peaks_for_range(pyramid, 4, 1024, 0.0, 1.0, 1.0),
            (std::vector<float>{-1, 1, -2, 2, -3, 3, -4, 4}));
  EXPECT_EQ(peaks_for_range(pyramid, 8, 1024, 0.0, 1.0, 1.0),
            (std::vector<float>{-1, 1, -1, 1, -2, 2, -2, 2, -3, 3, -3, 3, -4, 4, -4, 4}));
  EXPECT_EQ(peaks_for_range(pyramid, 2, 1024, 0.25, 0.75, 1.0), (std::vector<float>{-2, 2, -3, 3}));
  // A level coarser than the file has: its coarsest level.
  EXPECT_EQ(peaks_for_range(pyramid, 1, 100000, 0.0, 1.0, 1.0), (std::vector<float>{-4, 4}));
  // An odd-length level: the lone minimum has no maximum.
  EXPECT_EQ(peaks_for_range(PeakPyramid{256, {{-0.5f}}}, 1, 256, 0.0, 1.0, 1.0),
            (std::vector<float>{-0.5f, 0.0f}));
}

TEST(PeaksForRange, DamagedOrMissingFileIsCorrupt) {
  TempDir dir;
  test::write_file(dir / "bad-peaks.json", R"({"base":256,"levels":[[1.0,"x"]]})");
  for (const auto& path : {dir / "bad-peaks.json", dir / "missing-peaks.json", dir.path()}) {
    auto out = peaks_for_range(path, 4, 48000, 0.0, 1.0, 1.0);
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error().code, ErrorCode::CorruptFile);
  }
}

// A bucket count far past any waveform's is answered with an error before anything is reserved for
// it: 4294967295 buckets would want 34 GB at once, and an allocation failure must not escape.
TEST(PeaksForRange, BucketCountBeyondTheBoundIsAnErrorNotAnAllocation) {
  TempDir dir;
  test::write_file(dir / "tone-peaks.json", R"({"base":256,"levels":[[-0.5,0.5]]})");
  auto most = peaks_for_range(dir / "tone-peaks.json", kMaxPeakBuckets, 256, 0.0, 1.0, 1.0);
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->size(), 2u * kMaxPeakBuckets);
  for (uint32_t buckets : {kMaxPeakBuckets + 1, 100'000'000u, UINT32_MAX}) {
    Result<std::vector<float>> out = std::vector<float>{};
    EXPECT_NO_THROW(out = peaks_for_range(dir / "tone-peaks.json", buckets, 256, 0.0, 1.0, 1.0)) << buckets;
    ASSERT_FALSE(out) << buckets;
    EXPECT_EQ(out.error().code, ErrorCode::Internal) << buckets;
  }
}

TEST(PeaksCache, ChangedFileIsReadAgain) {
  TempDir dir;
  PeaksCache cache(2);
  test::write_file(dir / "a.json", R"({"base":256,"levels":[[1.0,2.0]]})");
  auto first = cache.load(dir / "a.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.load(dir / "a.json")->get(), first->get());  // the same parsed pyramid
  test::write_file(dir / "a.json", R"({"base":512,"levels":[[1.0,2.0],[3.0,4.0]]})");
  auto second = cache.load(dir / "a.json");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->base, 512u);
  std::filesystem::remove(dir / "a.json");
  EXPECT_FALSE(cache.load(dir / "a.json"));
}

TEST(PeaksCacheConcurrency, ParallelRequestsAgree) {
  TempDir dir;
  std::vector<float> mono(256 * 1000);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = std::sin(static_cast<float>(i) * 0.001f);
  auto pyramid = build_peak_pyramid(mono, fresh_flag());
  test::write_file(dir / "p.json", peaks_json(*pyramid));
  const auto expected = peaks_for_range(*pyramid, 500, 48000, 0.0, 5.0, 5.3);
  PeaksCache cache(1);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto loaded = cache.load(dir / "p.json");
        if (!loaded || peaks_for_range(**loaded, 500, 48000, 0.0, 5.0, 5.3) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(WaveformPicture, ColumnsShowTheHighestSample) {
  // 320 samples of 0.5: every column painted from row 30 to row 90.
  const auto rgb = draw_waveform(std::vector<float>(320, 0.5f));
  ASSERT_EQ(rgb.size(), 320u * 120 * 3);
  const auto painted = [&](uint32_t x, uint32_t y) { return rgb[(size_t{y} * 320 + x) * 3] == 243; };
  for (uint32_t x : {0u, 160u, 319u}) {
    EXPECT_FALSE(painted(x, 29));
    EXPECT_TRUE(painted(x, 30));
    EXPECT_TRUE(painted(x, 90));
    EXPECT_FALSE(painted(x, 91));
  }
  // Silence paints row 60 only; fewer than 320 samples leave the later columns as background.
  const auto quiet = draw_waveform(std::vector<float>(10, 0.0f));
  EXPECT_EQ(quiet[(60 * 320 + 9) * 3], 243);
  EXPECT_EQ(quiet[(59 * 320 + 9) * 3], 25);
  EXPECT_EQ(quiet[(60 * 320 + 10) * 3], 25);
  const auto empty = draw_waveform({});
  EXPECT_EQ(empty[(60 * 320) * 3], 25);
}

// The picture drawn plainly by its rule, from the whole signal at once.
std::vector<uint8_t> plain_drawing(const std::vector<float>& mono) {
  std::vector<uint8_t> rgb(320 * 120 * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 25, rgb[i + 1] = 28, rgb[i + 2] = 32;
  const size_t c = std::max<size_t>(1, mono.size() / 320);
  for (size_t x = 0; x < 320 && x * c < mono.size(); ++x) {
    float m = -kInf;
    for (size_t i = x * c; i < std::min(mono.size(), x * c + c); ++i) m = std::fmax(m, mono[i]);
    const float h = std::fabs(m) * 60.0f;
    for (auto y = static_cast<size_t>(std::max(60.0f - h, 0.0f));
         y <= static_cast<size_t>(std::min(60.0f + h, 119.0f)); ++y) {
      rgb[(y * 320 + x) * 3] = 243, rgb[(y * 320 + x) * 3 + 1] = 156, rgb[(y * 320 + x) * 3 + 2] = 68;
    }
  }
  return rgb;
}

// Level 0 plainly by its rule: one pair per 256 samples, NaN ignored.
std::vector<float> plain_finest(const std::vector<float>& mono) {
  std::vector<float> level;
  for (size_t at = 0; at < mono.size(); at += 256) {
    float lo = kInf, hi = -kInf;
    for (size_t i = at; i < std::min(mono.size(), at + 256); ++i)
      lo = std::fmin(lo, mono[i]), hi = std::fmax(hi, mono[i]);
    level.push_back(lo);
    level.push_back(hi);
  }
  return level;
}

// The file is read block by block and the picture's columns and the pairs are gathered on the way; the
// results must be those of the whole signal, whatever the length and however the blocks fall.
TEST(WaveformPicture, BlockByBlockBuildMatchesTheWholeSignal) {
  TempDir dir;
  for (const size_t frames : {size_t{0}, size_t{1}, size_t{319}, size_t{320}, size_t{641},
                              size_t{16384 * 3 + 300}, size_t{320 * 257 + 13}}) {
    for (const uint32_t channels : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << frames << " frames, " << channels << " channels");
      std::vector<float> samples(frames * channels);
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::sin(static_cast<float>(i) * 0.013f) - 0.2f;
      if (samples.size() > 700) std::fill_n(samples.begin() + 400, 300, kNaN);
      std::vector<float> mono(frames);
      for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        mono[f] = sum / static_cast<float>(channels);
      }
      EXPECT_EQ(draw_waveform(mono), plain_drawing(mono));

      test::write_floats(dir / "x.pcm", samples);
      auto path = build_peaks_file_cancellable(dir / "x.pcm", channels, dir.path(), "x", fresh_flag());
      ASSERT_TRUE(path);
      auto pyramid = parse_peaks(test::read_file(*path));
      ASSERT_TRUE(pyramid);
      const auto expected = plain_finest(mono);
      ASSERT_EQ(pyramid->levels[0].size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(pyramid->levels[0][i]), std::bit_cast<uint32_t>(expected[i])) << i;
      }
      ASSERT_TRUE(waveform_thumbnail_mono(mono, dir / "whole.jpg"));
      EXPECT_EQ(test::read_file(dir / "x-peaks.jpg"), test::read_file(dir / "whole.jpg"));
      ASSERT_TRUE(waveform_thumbnail(samples, channels, dir / "interleaved.jpg"));
      EXPECT_EQ(test::read_file(dir / "interleaved.jpg"), test::read_file(dir / "whole.jpg"));
    }
  }
}

TEST(WaveformPicture, ThumbnailIs320By120Jpeg) {
  TempDir dir;
  std::vector<float> stereo(2 * 48000);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = std::sin(static_cast<float>(i) * 0.05f) * 0.8f;
  auto size = waveform_thumbnail(stereo, 2, dir / "thumb.jpg");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<uint32_t, uint32_t>{320, 120}));
  const std::string bytes = test::read_file(dir / "thumb.jpg");
  auto decoded = image::decode_image({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                     image::ImageFileFormat::Jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 320u);
  EXPECT_EQ(decoded->height, 120u);
  auto denied = waveform_thumbnail_mono({}, dir / "missing" / "thumb.jpg");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::WriteDenied);
}

}  // namespace
}  // namespace corvel::audio

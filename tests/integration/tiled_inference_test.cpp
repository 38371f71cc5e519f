// Tiled and whole-frame runs through the inference engine with the ONNX stand-in models.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "corvel/inference.h"
#include "corvel/logging.h"
#include "corvel/tiling.h"
#include "support/inference_support.h"
#include "support/pixels.h"
#include "support/tile_models.h"

namespace corvel::tiling {
namespace {

using namespace options;
using inference::InferenceEngine;
using test::nn_rgb;
using test::noise_bytes;

using test::stand_in_model;

class TiledInference : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine counts model runs into runs_ through the shared counter; the tests read
    // runs_->load() as that count.
    auto created = InferenceEngine::create(true, ::testing::TempDir(),
                                           std::make_shared<inference::AtomicInferenceCounter>(runs_));
    ASSERT_TRUE(created.has_value()) << created.error();
    engine_ = *created;
  }

  // Wraps the buffer in a TiledImage and runs it through process_image. The run shares the
  // fixture's cancel flag, and every model load increments loads_.
  JobResult<ProcessedImage> process(const std::string& file, std::string_view id, uint32_t scale,
                                    const FeatureOptions& options, const std::vector<uint8_t>& rgb,
                                    uint32_t w, uint32_t h) {
    TiledImage image;
    image.model_id = id;
    image.model_scale = scale;
    image.options = options;
    image.rgb = rgb;
    image.width = w;
    image.height = h;
    return process_image(*engine_, stand_in_model(file), image,
                         RunControl{.cancel = &cancel_, .on_loading = [this] { ++loads_; }});
  }

  // Shared so that the engine's counter and the fixture read the same value.
  std::shared_ptr<std::atomic<uint64_t>> runs_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<InferenceEngine> engine_;
  std::atomic<bool> cancel_{false};
  int loads_ = 0;
};

// Margins, cores, strides and tile order must all be right for the tiled result to equal a plain
// nearest-neighbour upscale byte for byte. One test per factor, so the two run side by side.
class NearestNeighbourStandIns : public TiledInference, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(NearestNeighbourStandIns, MatchTheReferenceByteForByte) {
  const uint32_t k = GetParam();
  const auto id = "upscale-photo-" + std::to_string(k) + "x";
  struct Size {
    uint32_t w, h;
  };
  // Covers sizes from one pixel up, including 448x448 next to 449x448, one column wider. Each
  // size's noise is seeded with w + h.
  for (const Size& sz : {Size{1, 1}, Size{2, 2}, Size{448, 448}, Size{449, 448}, Size{1000, 700}}) {
    const auto rgb = noise_bytes(size_t{sz.w} * sz.h * 3, sz.w + sz.h);
    const auto out =
        process(id + "-standin.onnx", id, k, Upscale{k == 2 ? Scale::Two : Scale::Four}, rgb, sz.w, sz.h);
    ASSERT_TRUE(out.has_value()) << sz.w << "x" << sz.h;
    EXPECT_TRUE(out->rgb == nn_rgb(rgb, sz.w, sz.h, k)) << sz.w << "x" << sz.h << " x" << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, NearestNeighbourStandIns, ::testing::Values(2u, 4u));

TEST_F(TiledInference, IdentityModelReturnsTheSourceAndLoadsOnce) {
  const uint32_t w = 1000, h = 700;  // 6 tiles
  const auto rgb = noise_bytes(size_t{w} * h * 3, 3);
  const auto out = process("denoise-identity-standin.onnx", "denoise", 1, Denoise{Strength::Full}, rgb, w, h);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->rgb == rgb);
  // Loaded once for all tiles, and run once per tile.
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(runs_->load(), 6u);
}

TEST_F(TiledInference, FourTimesModelServesATwoTimesRequest) {
  const uint32_t w = 600, h = 500;
  const auto rgb = test::smooth_rgb(w, h);
  const auto out =
      process("upscale-photo-4x-standin.onnx", "upscale-photo-4x", 4, Upscale{Scale::Two}, rgb, w, h);
  ASSERT_TRUE(out.has_value());
  const auto ref = nn_rgb(rgb, w, h, 2);
  ASSERT_EQ(out->rgb.size(), ref.size());
  int worst = 0;
  for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(out->rgb[i] - ref[i]));
  EXPECT_LE(worst, 3);
}

// The noise level reaches the model's "sigma" input (the stand-in adds it); the deblur stand-in's input
// has another name and is fed by position.
TEST_F(TiledInference, SigmaAndInputNamesReachTheModel) {
  const uint32_t w = 40, h = 30;
  const std::vector<uint8_t> grey(size_t{w} * h * 3, 100);
  struct Case {
    std::string file;
    FeatureOptions options;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"denoise-standin.onnx", Denoise{Strength::Light}, 115},
      {"denoise-standin.onnx", Denoise{Strength::Full}, 135},
      {"denoise-standin.onnx", Sharpen{Strength::Full}, 105},  // flat: the unsharp mask changes nothing
      {"deblur-standin.onnx", Deblur{Strength::Light}, 100},
  };
  for (const auto& c : cases) {
    const auto out = process(c.file, c.file, 1, c.options, grey, w, h);
    ASSERT_TRUE(out.has_value()) << c.options.debug();
    EXPECT_TRUE(std::ranges::all_of(out->rgb, [&](uint8_t b) { return b == c.expected; }))
        << c.options.debug();
  }
}

// Each diverging model must leave the source untouched and log exactly one WARN line per tile,
// naming its row and column in order.
TEST_F(TiledInference, DivergingModelsKeepTheSourceWithOneWarningPerTile) {
  const uint32_t w = 500, h = 100;  // 2 tiles
  const auto rgb = noise_bytes(size_t{w} * h * 3, 9);
  for (const std::string file :
       {"nan-standin.onnx", "out-of-range-standin.onnx", "short-output-standin.onnx"}) {
    std::vector<std::string> warns;
    // A fresh capture for each file, keeping only WARN lines.
    logging::ScopedCapture capture([&](const std::string& line) {
      if (line.find(" WARN ") != std::string::npos) warns.push_back(line);
    });
    const auto out = process(file, "deblur", 1, Deblur{Strength::Full}, rgb, w, h);
    ASSERT_TRUE(out.has_value()) << file;
    EXPECT_TRUE(out->rgb == rgb) << file;
    ASSERT_EQ(warns.size(), 2u) << file;
    EXPECT_NE(warns[0].find("model_id=\"deblur\" row=0 col=0"), std::string::npos) << warns[0];
    EXPECT_NE(warns[1].find("model_id=\"deblur\" row=0 col=1"), std::string::npos) << warns[1];
  }
}

// A model file that does not exist must fail with InferenceFailed, not be reported as cancelled.
TEST_F(TiledInference, MissingModelFailsWithTheEnginesError) {
  const std::vector<uint8_t> rgb(3 * 4 * 4, 0);
  const auto out = process("no-such-model.onnx", "denoise", 1, Denoise{}, rgb, 4, 4);
  ASSERT_FALSE(out.has_value());
  ASSERT_FALSE(out.error().is_cancelled());
  EXPECT_EQ(out.error().error->code, ErrorCode::InferenceFailed);
}

// The cancel flag stops a run that would never end: the tiling reports cancelled, not an error.
TEST_F(TiledInference, ConcurrencyCancelStopsARunningTile) {
  const std::vector<uint8_t> rgb(3 * 8 * 8, 50);
  // Sets the cancel flag after 150 ms. The never-ending model would otherwise not return.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel_.store(true, std::memory_order_release);
  });
  const auto out = process("never-ending.onnx", "denoise", 1, Deblur{}, rgb, 8, 8);
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_cancelled());
}

// A 1920x1080 frame upscaled 2x in a single run. The resident key names the padded input,
// 1952x1112, which is 32 pixels larger in each dimension.
TEST_F(TiledInference, WholeFrameUpscaleRunsOnceOnThePaddedFrame) {
  const uint32_t w = 1920, h = 1080;
  const auto rgb = noise_bytes(size_t{w} * h * 3, 4);
  const auto out = process_frame(*engine_, stand_in_model("upscale-video-standin.onnx"), "upscale-video", 2,
                                 rgb, w, h, RunControl{.cancel = &cancel_});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), size_t{3840} * 2160 * 3);
  EXPECT_TRUE(*out == nn_rgb(rgb, w, h, 2));
  EXPECT_EQ(runs_->load(), 1u);
  EXPECT_EQ(engine_->resident().image_keys, std::vector<std::string>{"upscale-video@1952x1112"});
}

// The same cancel check as for tiles, but through process_frame.
TEST_F(TiledInference, ConcurrencyCancelStopsAWholeFrameRun) {
  const std::vector<uint8_t> rgb(3 * 8 * 8, 50);
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel_.store(true, std::memory_order_release);
  });
  const auto out = process_frame(*engine_, stand_in_model("never-ending.onnx"), "upscale-video", 1, rgb, 8, 8,
                                 RunControl{.cancel = &cancel_});
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_cancelled());
}

}  // namespace
}  // namespace corvel::tiling

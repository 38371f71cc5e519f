// Tiled inference and the strength post-passes at photo sizes.
//   bench_tiling --benchmark_filter=ProcessImage   (4000 x 3000 through the 2x photo model's architecture)
// Targets: the tiled run at most 1.03 times the model-only time; memory bounded by the tile and the
// output image, never the whole image as floats.
#include "corvel/tiling.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "corvel/inference.h"
#include "side_by_side.h"

namespace corvel::tiling {
namespace {

using bench::Clock;
using bench::peak_rss_mb;
using bench::reset_peak_rss;
using bench::seconds;

std::vector<uint8_t> photo(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  std::mt19937 rng(1);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i / 3 % w) * 255 / w + rng() % 16);
  return rgb;
}

// The whole tiled run through the engine against the model runs alone. Model time is the bare session's
// runs of the same 63 tile inputs, side by side with the engine's (see side_by_side.h); the total is
// the tiled run's wall time less those bare runs. Each iteration is one image; the ratio's spread over
// the iterations is reported with the last one.
void BM_ProcessImageSpanShaped(benchmark::State& state) {
  const uint32_t w = 4000, h = 3000;
  const auto rgb = photo(w, h);
  auto engine = inference::InferenceEngine::create(
      true, std::filesystem::temp_directory_path(),
      std::make_shared<inference::AtomicInferenceCounter>(std::make_shared<std::atomic<uint64_t>>(0)));
  if (!engine) {
    state.SkipWithError("no inference engine");
    return;
  }
  const auto model = std::filesystem::path(CORVEL_FIXTURE_DIR) / "models" / "span-2x-fp32-bench.onnx";
  TiledImage image;
  image.model_id = "upscale-photo-2x";
  image.model_scale = 2;
  image.options = options::Upscale{Scale::Two};
  image.rgb = rgb;
  image.width = w;
  image.height = h;
  std::string error;
  auto clock = bench::ModelClock::make(*engine, std::string(image.model_id), model, error);
  if (!clock || !clock->warm(image.tile)) {
    state.SkipWithError(clock ? "warm-up run failed" : error.c_str());
    return;
  }
  std::vector<double> ratios;
  for (auto _ : state) {
    reset_peak_rss();
    clock->reset();
    const auto start = Clock::now();
    auto out = process_tiles(
        clock->tile_run(image.tile), image, RunControl{});
    const double wall = seconds(Clock::now() - start);
    if (!out) {
      state.SkipWithError("tiling failed");
      return;
    }
    benchmark::DoNotOptimize(out->rgb.data());
    const double model_only = clock->bare_seconds();
    const double total = wall - model_only;
    ratios.push_back(total / model_only);
    state.counters["model_s"] = model_only;
    state.counters["total_s"] = total;
    state.counters["engine_run_s"] = clock->engine_seconds();
    state.counters["total_per_model"] = total / model_only;
    state.counters["peak_rss_mb"] = peak_rss_mb();
  }
  const bench::Spread s = bench::spread(ratios);
  state.counters["ratio_min"] = s.min;
  state.counters["ratio_median"] = s.median;
  state.counters["ratio_max"] = s.max;
}
BENCHMARK(BM_ProcessImageSpanShaped)
    ->Iterations(bench::iterations(3))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The work around the model for one 512 tile of a 2x upscale: window fill, core extraction, placement.
void BM_TileOverheadWithoutModel(benchmark::State& state) {
  const uint32_t w = 4000, h = 3000;
  const auto rgb = photo(w, h);
  TiledImage image;
  image.model_scale = 2;
  image.options = options::Upscale{Scale::Two};
  image.rgb = rgb;
  image.width = w;
  image.height = h;
  std::vector<float> canned(size_t{3} * 1024 * 1024, 0.5f);
  const TileRun run = [&](std::span<const float>, std::optional<float>) -> Result<std::vector<float>> {
    return canned;
  };
  for (auto _ : state) {
    auto out = process_tiles(
        run, image, RunControl{});
    benchmark::DoNotOptimize(out->rgb.data());
  }
  state.counters["tiles"] = 63;
}
BENCHMARK(BM_TileOverheadWithoutModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 4x-for-2x reduction of one tile (quantise 2048 x 2048, Lanczos-3 to 1024 x 1024).
void BM_Downscale2xCore(benchmark::State& state) {
  std::vector<float> output(size_t{3} * 2048 * 2048);
  std::mt19937 rng(3);
  for (auto& v : output) v = static_cast<float>(rng() % 1000) / 1000.0f;
  for (auto _ : state) {
    auto core = downscale_2x_core(output, 512, 448, 448);
    benchmark::DoNotOptimize(core->data());
  }
}
BENCHMARK(BM_Downscale2xCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sharpen's post-pass on a 100-megapixel image (the largest a photo may be).
void BM_UnsharpMask100MP(benchmark::State& state) {
  const uint32_t w = 10000, h = 10000;
  auto rgb = photo(w, h);
  for (auto _ : state) {
    reset_peak_rss();
    const double before = peak_rss_mb();
    unsharp_mask(rgb, w, h, 1.2f);
    state.counters["image_mb"] = static_cast<double>(rgb.size()) / (1024.0 * 1024.0);
    state.counters["peak_above_image_mb"] = peak_rss_mb() - before;
  }
}
BENCHMARK(BM_UnsharpMask100MP)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace corvel::tiling

// The whole image export road, as the export job runs it: import of the photo, the tiled model run, the
// display copy, the export file, and the history entry with its thumbnail.
//   bench_export --benchmark_filter=ExportRoad     export / model-only for PNG and JPEG, side by side
//   bench_export --benchmark_filter=ExportMemory   8000 x 6000 -> 16000 x 12000: peak resident memory
// Targets: an export takes at most 1.10 times the model-only time; the large export's peak stays within
// 1.3 times the output bytes plus one model run's peak; dropping the sessions gives their memory back.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corvel/history.h"
#include "corvel/image.h"
#include "corvel/inference.h"
#include "corvel/tiling.h"
#include "side_by_side.h"
#include "support/temp_dir.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds;

constexpr const char* kModelId = "upscale-photo-2x";
constexpr uint8_t kQuality = 90;

fs::path model_file() { return fs::path(CORVEL_FIXTURE_DIR) / "models" / "span-2x-fp32-bench.onnx"; }

// A photo-like JPEG of w x h (gradients, noise), as a camera would have written it.
bool write_source_photo(const fs::path& path, uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  std::mt19937 rng(1);
  for (size_t i = 0; i < rgb.size(); ++i) {
    const size_t px = i / 3;
    rgb[i] = static_cast<uint8_t>((px % w) * 200 / w + (px / w) * 40 / h + rng() % 16);
  }
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  return file && image::encode_jpeg_file(std::move(file), path, rgb, w, h, 92).has_value();
}

struct RoadTimes {
  double import_s = 0, tiles_s = 0, display_s = 0, encode_s = 0, history_s = 0;
  // The peak resident memory of each step (MB, the whole process).
  double import_peak = 0, tiles_peak = 0, display_peak = 0, encode_peak = 0, history_peak = 0;
  double total() const { return import_s + tiles_s + display_s + encode_s + history_s; }
};

// One export of `source` in `format` into `folder`, step by step as the export job does it.
std::optional<RoadTimes> export_road(const fs::path& source, const tiling::TileRun& run,
                                     image::ImageFileFormat format, const fs::path& folder,
                                     history::HistoryStore& history, std::string& error) {
  RoadTimes t;
  auto start = Clock::now();
  bench::reset_peak_rss();
  // The time of the step that just ended, and its peak into `peak`.
  const auto lap = [&start](double& peak) {
    const auto now = Clock::now();
    const double s = seconds(now - start);
    peak = bench::peak_rss_mb();
    bench::reset_peak_rss();
    start = Clock::now();
    return s;
  };
  auto imported = image::import_from_path(source);
  if (!imported) return error = "import failed", std::nullopt;
  const image::DecodedImage& decoded = imported->image;
  t.import_s = lap(t.import_peak);

  tiling::TiledImage tiled;
  tiled.model_id = kModelId;
  tiled.model_scale = 2;
  tiled.options = options::Upscale{Scale::Two};
  tiled.rgb = decoded.rgb;
  tiled.alpha = image::alpha_view(decoded.alpha);
  tiled.width = decoded.width;
  tiled.height = decoded.height;
  auto pixels = tiling::process_tiles(run, tiled, RunControl{});
  if (!pixels) return error = "tiled run failed", std::nullopt;
  const uint32_t out_w = 2 * decoded.width, out_h = 2 * decoded.height;
  t.tiles_s = lap(t.tiles_peak);

  if (!image::write_display_png(folder / "display-enhanced.png", pixels->rgb,
                                image::alpha_view(pixels->alpha), out_w, out_h)) {
    return error = "display copy failed", std::nullopt;
  }
  t.display_s = lap(t.display_peak);

  auto reserved = image::reserve_export_paths(folder, "photo_upscale-2x", image::extension(format));
  if (!reserved) return error = "no export name", std::nullopt;
  fs::path final_path = reserved->final_path;
  if (!image::write_export(final_path, reserved->partial_path, format, kQuality, pixels->rgb,
                           image::alpha_view(pixels->alpha), out_w, out_h, false)) {
    return error = "export failed", std::nullopt;
  }
  t.encode_s = lap(t.encode_peak);

  // As in the job, the result stays (in the workspace) while the history entry is made.
  const history::ExportRecord record{final_path,   source, std::string(image::extension(format)),
                                     out_w,        out_h,  options::Upscale{Scale::Two},
                                     Module::Image};
  const auto entry = history.record_image(record);
  if (!entry) return error = "history entry failed", std::nullopt;
  // An entry without its thumbnail is recorded too, but then the step did not do its work (unless
  // the export is larger than opening an image allows: such an export has no thumbnail).
  if (!entry->thumbnail && uint64_t{out_w} * out_h <= image::kMaxImagePixels) {
    return error = "history entry without a thumbnail", std::nullopt;
  }
  t.history_s = lap(t.history_peak);
  return t;
}

std::shared_ptr<inference::InferenceEngine> make_engine(benchmark::State& state) {
  auto engine = inference::InferenceEngine::create(true, fs::temp_directory_path(), nullptr);
  if (!engine) {
    state.SkipWithError(engine.error().debug().c_str());
    return nullptr;
  }
  return *engine;
}

// The 4000 x 3000 photo exported 2x as PNG and as JPEG in each iteration, the order alternating. Each
// export's model-only time is the bare runs of its own tiles beside the engine's (side_by_side.h), and
// its export time is its wall time less those bare runs.
void BM_ExportRoad(benchmark::State& state) {
  test::TempDir dir;
  const fs::path source = dir / "photo.jpg";
  if (!write_source_photo(source, 4000, 3000)) {
    state.SkipWithError("could not write the source photo");
    return;
  }
  auto engine = make_engine(state);
  if (!engine) return;
  std::string error;
  auto clock = bench::ModelClock::make(engine, kModelId, model_file(), error);
  if (!clock || !clock->warm(512)) {
    state.SkipWithError(clock ? "warm-up run failed" : error.c_str());
    return;
  }
  auto history = history::HistoryStore::load(dir / "history");
  const tiling::TileRun run = clock->tile_run(512);
  std::vector<double> png_ratios, jpeg_ratios, tile_ratios, model_seconds;
  RoadTimes png_last, jpeg_last;
  bool png_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool png = (turn == 0) == png_first;
      const fs::path folder = dir / ("export-" + std::to_string(png_ratios.size() + jpeg_ratios.size()));
      fs::create_directories(folder);
      clock->reset();
      const auto t =
          export_road(source, run, png ? image::ImageFileFormat::Png : image::ImageFileFormat::Jpeg, folder,
                      history, error);
      if (!t) {
        state.SkipWithError(error.c_str());
        return;
      }
      RoadTimes own = *t;
      own.tiles_s -= clock->bare_seconds();  // the bare runs beside the engine's are not the export's
      const double ratio = own.total() / clock->bare_seconds();
      (png ? png_ratios : jpeg_ratios).push_back(ratio);
      // The tiled run alone against the same model-only time.
      tile_ratios.push_back(own.tiles_s / clock->bare_seconds());
      model_seconds.push_back(clock->bare_seconds());
      (png ? png_last : jpeg_last) = own;
      fs::remove_all(folder);
    }
    png_first = !png_first;
  }
  const auto report = [&](const std::string& name, const std::vector<double>& ratios, const RoadTimes& t) {
    const bench::Spread s = bench::spread(ratios);
    state.counters[name + "_ratio_min"] = s.min;
    state.counters[name + "_ratio_median"] = s.median;
    state.counters[name + "_ratio_max"] = s.max;
    state.counters[name + "_import_s"] = t.import_s;
    state.counters[name + "_tiles_s"] = t.tiles_s;
    state.counters[name + "_display_s"] = t.display_s;
    state.counters[name + "_encode_s"] = t.encode_s;
    state.counters[name + "_history_s"] = t.history_s;
  };
  const bench::Spread tiles = bench::spread(tile_ratios);
  state.counters["tiles_ratio_min"] = tiles.min;
  state.counters["tiles_ratio_median"] = tiles.median;
  state.counters["tiles_ratio_max"] = tiles.max;
  state.counters["model_only_s_median"] = bench::spread(model_seconds).median;
  report("png", png_ratios, png_last);
  report("jpeg", jpeg_ratios, jpeg_last);
}
BENCHMARK(BM_ExportRoad)->Iterations(bench::iterations(3))->Unit(benchmark::kSecond)->UseRealTime();

// The largest export of the memory goal, 8000 x 6000 -> 16000 x 12000 PNG, through the engine alone.
// One model run's peak is measured first on a fresh engine; dropping its sessions must bring resident
// memory back near where it was before the model was loaded.
void BM_ExportMemory(benchmark::State& state) {
  test::TempDir dir;
  const fs::path source = dir / "photo.jpg";
  if (!write_source_photo(source, 8000, 6000)) {
    state.SkipWithError("could not write the source photo");
    return;
  }
  auto engine = make_engine(state);
  if (!engine) return;
  const std::atomic<bool> cancel{false};
  auto history = history::HistoryStore::load(dir / "history");
  const tiling::TileRun run = [&](std::span<const float> input, std::optional<float> sigma) {
    return engine->run_tile(kModelId, model_file(), 512, input, sigma, RunControl{.cancel = &cancel});
  };
  for (auto _ : state) {
    // One model run: load and run one tile, then drop the session.
    const double before_model = bench::rss_mb();
    bench::reset_peak_rss();
    {
      std::vector<float> input(size_t{3} * 512 * 512, 0.5f);
      if (!run(input, std::nullopt)) {
        state.SkipWithError("model run failed");
        return;
      }
    }
    const double model_peak = bench::peak_rss_mb() - before_model;
    engine->drop_sessions();
    const double kept_after_drop = bench::rss_mb() - before_model;

    const double before_export = bench::rss_mb();
    bench::reset_peak_rss();
    std::string error;
    const auto t = export_road(source, run, image::ImageFileFormat::Png, dir.path(), history, error);
    if (!t) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double peak =
        std::max({t->import_peak, t->tiles_peak, t->display_peak, t->encode_peak, t->history_peak}) -
        before_export;
    engine->drop_sessions();
    const double output_mb = 16000.0 * 12000 * 3 / (1024.0 * 1024.0);
    state.counters["model_run_peak_mb"] = model_peak;
    state.counters["output_mb"] = output_mb;
    state.counters["goal_mb"] = 1.3 * output_mb + model_peak;
    state.counters["export_peak_mb"] = peak;
    state.counters["kept_after_drop_mb"] = kept_after_drop;
    state.counters["kept_after_export_mb"] = bench::rss_mb() - before_export;
    state.counters["tiles_peak_mb"] = t->tiles_peak - before_export;
    state.counters["display_peak_mb"] = t->display_peak - before_export;
    state.counters["encode_peak_mb"] = t->encode_peak - before_export;
    state.counters["history_peak_mb"] = t->history_peak - before_export;
    state.counters["display_s"] = t->display_s;
    state.counters["tiles_s"] = t->tiles_s;
  }
}
BENCHMARK(BM_ExportMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The display-copy step of the large export on its own, without the model: the source and the
// 16000 x 12000 result are held as in the job, and the step must add little beyond them.
void BM_DisplayCopyStepMemory(benchmark::State& state) {
  const uint32_t w = 16000, h = 12000;
  const double start = bench::rss_mb();
  std::vector<uint8_t> source(size_t{8000} * 6000 * 3, 90);  // the opened photo, kept by the workspace
  tiling::OutputPixels result(size_t{w} * h * 3);
  for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<uint8_t>(i * 7 >> 4);
  benchmark::DoNotOptimize(source.data());
  test::TempDir dir;
  for (auto _ : state) {
    const double before = bench::rss_mb();
    bench::reset_peak_rss();
    const auto t0 = Clock::now();
    if (!image::write_display_png(dir / "display.png", result, std::nullopt, w, h)) {
      state.SkipWithError("display copy failed");
      return;
    }
    state.counters["display_s"] = seconds(Clock::now() - t0);
    state.counters["step_above_held_mb"] = bench::peak_rss_mb() - before;
    state.counters["step_peak_mb"] = bench::peak_rss_mb() - start;
  }
  state.counters["output_mb"] = static_cast<double>(result.size()) / (1024.0 * 1024.0);
  state.counters["source_mb"] = static_cast<double>(source.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DisplayCopyStepMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One model run's peak on a fresh engine, and what stays resident once its sessions are dropped.
void BM_ModelRunMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double before = bench::rss_mb();
    bench::reset_peak_rss();
    auto engine = make_engine(state);
    if (!engine) return;
    const std::atomic<bool> cancel{false};
    std::vector<float> input(size_t{3} * 512 * 512, 0.5f);
    if (!engine->run_tile(kModelId, model_file(), 512, input, std::nullopt, RunControl{.cancel = &cancel})) {
      state.SkipWithError("model run failed");
      return;
    }
    state.counters["model_run_peak_mb"] = bench::peak_rss_mb() - before;
    state.counters["loaded_mb"] = bench::rss_mb() - before;
    engine->drop_sessions();
    state.counters["kept_after_drop_mb"] = bench::rss_mb() - before;
  }
}
BENCHMARK(BM_ModelRunMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace corvel

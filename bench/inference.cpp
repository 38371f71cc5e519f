// Cost of the engine around a model run: one 512-pixel tile of a network with the 2x photo model's
// architecture through InferenceEngine::run_tile (session lookup, watchdog thread, output copy) against a
// bare ONNX Runtime run of a session built with the same options on the same input, alternating. Also
// fp16 against fp32 weights.
#include "corvel/inference.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "side_by_side.h"

namespace {

using corvel::inference::InferenceEngine;

constexpr uint32_t kTile = 512;
const char* const kModels[] = {"span-2x-fp32-bench.onnx", "span-2x-fp16-bench.onnx"};

std::filesystem::path model_path(int64_t variant) {
  return std::filesystem::path(CORVEL_FIXTURE_DIR) / "models" / kModels[variant];
}

std::vector<float> tile_input() {
  std::vector<float> input(3ull * kTile * kTile);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 7919) % 256) / 255.0f;
  return input;
}

std::shared_ptr<InferenceEngine> make_engine(benchmark::State& state) {
  auto engine = InferenceEngine::create(false, std::filesystem::temp_directory_path(), nullptr);
  if (!engine) state.SkipWithError(engine.error().debug().c_str());
  return engine ? *engine : nullptr;
}

// Each iteration runs the tile both ways, one right after the other and in alternating order, so that a
// busy machine slows both alike; both sessions are warmed first. The reported time is the engine's, with
// the bare run, the overhead and its spread over the iterations as counters.
void BM_EngineOverhead(benchmark::State& state) {
  auto engine = make_engine(state);
  if (!engine) return;
  const auto path = model_path(state.range(0));
  // Built by the engine's own session builder (the one place where session options are set), exactly as
  // the engine builds the session it runs tiles on; only the engine around the run is missing.
  auto bare = engine->create_session_with_dimensions("upscale-photo-2x", path, std::nullopt);
  if (!bare) {
    state.SkipWithError(bare.error().debug().c_str());
    return;
  }
  std::vector<float> input = tile_input();
  const std::array<int64_t, 4> shape{1, 3, kTile, kTile};
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value tensor =
      Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  Ort::AllocatorWithDefaultOptions allocator;
  const auto input_name = bare->GetInputNameAllocated(0, allocator);
  const auto output_name = bare->GetOutputNameAllocated(0, allocator);
  const char* input_names[] = {input_name.get()};
  const char* output_names[] = {output_name.get()};
  Ort::RunOptions run_options;
  const std::atomic<bool> cancel{false};

  const auto engine_run = [&] {
    auto out = engine->run_tile("upscale-photo-2x", path, kTile, input, std::nullopt, corvel::RunControl{.cancel = &cancel});
    if (out) benchmark::DoNotOptimize(out->data());
    return out.has_value();
  };
  const auto bare_run = [&] {
    auto outputs = bare->Run(run_options, input_names, &tensor, 1, output_names, 1);
    benchmark::DoNotOptimize(outputs[0].GetTensorData<float>());
  };
  // The first run of a session sizes its memory arena: neither side pays it in the timing.
  if (!engine_run()) {
    state.SkipWithError("engine run failed");
    return;
  }
  bare_run();
  double engine_seconds = 0;
  double bare_seconds = 0;
  std::vector<double> ratios;
  bool bare_first = false;
  for (auto _ : state) {
    const auto timed = [](auto&& run) {
      const auto t0 = std::chrono::steady_clock::now();
      run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double bare_run_s = 0;
    if (bare_first) bare_run_s = timed(bare_run);
    const double engine_run_s = timed(engine_run);
    if (!bare_first) bare_run_s = timed(bare_run);
    bare_first = !bare_first;
    engine_seconds += engine_run_s;
    bare_seconds += bare_run_s;
    ratios.push_back(engine_run_s / bare_run_s);
    state.SetIterationTime(engine_run_s);
  }
  const double n = static_cast<double>(state.iterations());
  const corvel::bench::Spread s = corvel::bench::spread(ratios);
  state.counters["engine_ms"] = engine_seconds / n * 1e3;
  state.counters["bare_ms"] = bare_seconds / n * 1e3;
  state.counters["overhead_pct"] = (engine_seconds / bare_seconds - 1.0) * 100.0;
  state.counters["ratio_min"] = s.min;
  state.counters["ratio_median"] = s.median;
  state.counters["ratio_max"] = s.max;
  const auto plan = corvel::inference::plan_session("upscale-photo-2x", std::nullopt, false, false, {});
  state.counters["intra_op_threads"] = plan.intra_op_threads.value_or(0);
  state.SetLabel(kModels[state.range(0)]);
}

BENCHMARK(BM_EngineOverhead)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

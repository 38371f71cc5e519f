// Cost of the engine around a model run: one 512-pixel tile of a network with the 2x photo model's
// architecture through InferenceEngine::run_tile (session lookup, watchdog thread, output copy) against a
// bare ONNX Runtime run of the same session options on the same input. Also fp16 against fp32 weights.
#include "corvel/inference.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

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

// Each iteration runs the tile both ways, one right after the other, so that a busy machine slows both
// alike; the reported time is the engine's, with the bare run and the overhead as counters.
void BM_EngineOverhead(benchmark::State& state) {
  auto engine = make_engine(state);
  if (!engine) return;
  const auto path = model_path(state.range(0));
  // The same session options as the engine's, without the engine around the run.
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
  const char* input_names[] = {"input"};
  const char* output_names[] = {"output"};
  Ort::RunOptions run_options;
  const std::atomic<bool> cancel{false};

  // Load the engine's session before timing: the first tile of an image pays for it once.
  if (auto warm = engine->run_tile("upscale-photo-2x", path, kTile, input, std::nullopt,
                                   RunControl{.cancel = &cancel});
      !warm) {
    state.SkipWithError(warm.error().debug().c_str());
    return;
  }
  double engine_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto out =
        engine->run_tile("upscale-photo-2x", path, kTile, input, std::nullopt, RunControl{.cancel = &cancel});
    auto t1 = std::chrono::steady_clock::now();
    auto outputs = bare->Run(run_options, input_names, &tensor, 1, output_names, 1);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out->data());
    benchmark::DoNotOptimize(outputs[0].GetTensorData<float>());
    const double engine_run = std::chrono::duration<double>(t1 - t0).count();
    engine_seconds += engine_run;
    bare_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(engine_run);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine_seconds / n * 1e3;
  state.counters["bare_ms"] = bare_seconds / n * 1e3;
  state.counters["overhead_pct"] = (engine_seconds / bare_seconds - 1.0) * 100.0;
  const auto plan = corvel::inference::plan_session("upscale-photo-2x", std::nullopt, false, false, {});
  state.counters["intra_op_threads"] = plan.intra_op_threads.value_or(0);
  state.SetLabel(kModels[state.range(0)]);
}

BENCHMARK(BM_EngineOverhead)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

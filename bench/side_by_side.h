// What the image benchmarks share: resident memory from /proc, and the model clock that times the
// model run itself. The machine these run on is shared, so the model-only time is measured side by
// side with the engine's run: every tile goes once through the engine and once through a bare ONNX
// Runtime session built with exactly the engine's session options, the order alternating from tile to
// tile, so that a busy moment slows both alike.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvel/inference.h"
#include "corvel/tiling.h"
#include "support/peak_memory.h"

namespace corvel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using test::peak_rss_mb;
using test::reset_peak_rss;
using test::rss_mb;

// Iterations of the long image benchmarks: CORVEL_BENCH_ITERATIONS when set (a loaded machine may
// only afford one), else `usual`.
inline int64_t iterations(int64_t usual) {
  const char* value = std::getenv("CORVEL_BENCH_ITERATIONS");
  const int64_t n = value != nullptr ? std::atoll(value) : 0;
  return n > 0 ? n : usual;
}

// The smallest, middle and largest of a few measurements.
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

class ModelClock {
 public:
  // Skips with an error text when the engine or the bare session cannot be made.
  static std::unique_ptr<ModelClock> make(std::shared_ptr<inference::InferenceEngine> engine,
                                          std::string model_id, std::filesystem::path model_path,
                                          std::string& error) {
    // The engine's own session builder, so the bare session has every option the engine's has.
    auto bare = engine->create_session_with_dimensions(model_id, model_path, std::nullopt);
    if (!bare) {
      error = bare.error().debug();
      return nullptr;
    }
    return std::unique_ptr<ModelClock>(
        new ModelClock(std::move(engine), std::move(model_id), std::move(model_path), std::move(*bare)));
  }

  // The engine's tile run, with the bare run of the same input beside it.
  tiling::TileRun tile_run(uint32_t tile) {
    return [this, tile](std::span<const float> input, std::optional<float> sigma) {
      const bool bare_first = (runs_++ % 2) == 1;
      if (bare_first) bare_run(input, tile);
      const auto start = Clock::now();
      auto out = engine_->run_tile(
          model_id_, model_path_, tile, input, sigma, RunControl{.cancel = &cancel_});
      engine_seconds_ += seconds(Clock::now() - start);
      if (!bare_first) bare_run(input, tile);
      return out;
    };
  }

  // Loads the engine's session and runs each side once, so neither pays a first run in the timing.
  bool warm(uint32_t tile) {
    std::vector<float> input(size_t{3} * tile * tile, 0.5f);
    auto out = tile_run(tile)(input, std::nullopt);
    (void)tile_run(tile)(input, std::nullopt);
    reset();
    return out.has_value();
  }

  // Time spent in bare model runs (the model-only time) and in the engine's tile runs.
  double bare_seconds() const { return bare_seconds_; }
  double engine_seconds() const { return engine_seconds_; }
  void reset() { bare_seconds_ = engine_seconds_ = 0; }

 private:
  ModelClock(std::shared_ptr<inference::InferenceEngine> engine, std::string model_id,
             std::filesystem::path model_path, Ort::Session bare)
      : engine_(std::move(engine)),
        model_id_(std::move(model_id)),
        model_path_(std::move(model_path)),
        bare_(std::move(bare)) {
    Ort::AllocatorWithDefaultOptions allocator;
    input_name_ = bare_.GetInputNameAllocated(0, allocator).get();
    output_name_ = bare_.GetOutputNameAllocated(0, allocator).get();
  }

  void bare_run(std::span<const float> input, uint32_t tile) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 4> shape{1, 3, tile, tile};
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()),
                                                        input.size(), shape.data(), shape.size());
    const char* inputs[] = {input_name_.c_str()};
    const char* outputs[] = {output_name_.c_str()};
    const auto start = Clock::now();
    auto out = bare_.Run(run_options_, inputs, &tensor, 1, outputs, 1);
    bare_seconds_ += seconds(Clock::now() - start);
  }

  std::shared_ptr<inference::InferenceEngine> engine_;
  std::string model_id_;
  std::filesystem::path model_path_;
  Ort::Session bare_;
  Ort::RunOptions run_options_;
  std::string input_name_, output_name_;
  std::atomic<bool> cancel_{false};
  uint64_t runs_ = 0;
  double bare_seconds_ = 0;
  double engine_seconds_ = 0;
};

}  // namespace corvel::bench

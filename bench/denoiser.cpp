// The speech denoiser's signal processing around its models, and its memory on long recordings.
//   bench_denoiser --benchmark_filter=OutsideModels   real-time factor of analysis, synthesis, chunking
//   bench_denoiser --benchmark_filter=PeakMemory      peak memory for 10 and 20 minutes of audio
// Targets: a real-time factor of at most 0.01 outside the models (one hour of audio in under 36 s);
// peak memory that grows no faster than the recording (20 minutes at most twice 10 minutes).
// The models are the identity stand-ins; their own run time is measured on the same tensors with bare
// sessions and subtracted.
#include "corvel/denoiser.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <random>

#include "support/denoiser_models.h"
#include "support/peak_memory.h"

namespace corvel::audio_dfn {
namespace {

// Time spent on the calling thread only: the signal processing runs there, and a busy machine that
// keeps the thread waiting does not count against it.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
constexpr double kRate = 48'000.0;

std::vector<float> recording(uint64_t seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * kRate));
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(static_cast<float>(i) * 0.02f) + noise(rng);
  return x;
}

struct Setup {
  test::TempDir dir;
  std::filesystem::path archive;
  std::shared_ptr<inference::InferenceEngine> inference;
  std::optional<Dfn3Engine> engine;

  explicit Setup(benchmark::State& state) {
    archive = test::write_denoiser_archive(dir, "denoise-audio.tar");
    auto created = inference::InferenceEngine::create(true, dir.path(), nullptr);
    if (!created) {
      state.SkipWithError(created.error().debug().c_str());
      return;
    }
    inference = *created;
    auto loaded = Dfn3Engine::load(*inference, archive);
    if (!loaded) {
      state.SkipWithError(loaded.error().debug().c_str());
      return;
    }
    engine.emplace(std::move(*loaded));
  }
};

// The three model runs of one chunk of `samples` samples on bare sessions with the engine's options:
// the cost the engine cannot avoid (calling thread's CPU seconds).
class BareModels {
 public:
  explicit BareModels(const Setup& setup) {
    const auto artifact = audio::parse_dfn3_tar(audio::read_model_archive(setup.archive).value()).value();
    for (auto [slot, bytes] :
         {std::pair{&encoder_, &artifact.encoder}, std::pair{&erb_, &artifact.erb_decoder},
          std::pair{&df_, &artifact.df_decoder}}) {
      *slot = setup.inference->create_session_from_bytes("denoise-audio", *bytes, setup.archive).value();
    }
  }

  double seconds(uint64_t samples) {
    const DfConfig c = parse_df_config_full(test::kDenoiserConfig).value();
    const int64_t frames = static_cast<int64_t>((samples + c.fft_size) / c.hop_size);
    const OrtTensor erb{{1, 1, frames, 32}, std::vector<float>(frames * 32, 0.1f)};
    const OrtTensor spectrogram{{1, 2, frames, 96}, std::vector<float>(frames * 192, 0.1f)};
    Ort::RunOptions options;
    const double start = thread_seconds();
    const char* enc_in[] = {"feat_erb", "feat_spec"};
    const char* enc_out[] = {"e0", "e1", "e2", "e3", "emb", "c0"};
    std::vector<Ort::Value> in;
    in.push_back(tensor_ref(erb).value());
    in.push_back(tensor_ref(spectrogram).value());
    auto e = encoder_.Run(options, enc_in, in.data(), 2, enc_out, 6);
    const char* erb_in[] = {"emb", "e3", "e2", "e1", "e0"};
    const char* erb_out[] = {"m"};
    Ort::Value erb_values[] = {std::move(e[4]), std::move(e[3]), std::move(e[2]), std::move(e[1]),
                               std::move(e[0])};
    erb_.Run(options, erb_in, erb_values, 5, erb_out, 1);
    const char* df_in[] = {"emb", "c0"};
    const char* df_out[] = {"coefs"};
    Ort::Value df_values[] = {std::move(erb_values[0]), std::move(e[5])};
    df_.Run(options, df_in, df_values, 2, df_out, 1);
    return thread_seconds() - start;
  }

 private:
  Ort::Session encoder_{nullptr}, erb_{nullptr}, df_{nullptr};
};

// Real-time factor outside the models for a recording of range(0) seconds, in CPU time of the calling
// thread (the models' runs on that thread are measured the same way and subtracted).
void BM_OutsideModels(benchmark::State& state) {
  Setup setup(state);
  if (!setup.engine) return;
  BareModels models(setup);
  const std::vector<float> x = recording(static_cast<uint64_t>(state.range(0)));
  double total = 0.0, in_models = 0.0;
  for (auto _ : state) {
    const double start = thread_seconds();
    auto y = denoise_full_strength(*setup.inference, *setup.engine, x, nullptr, nullptr);
    total += thread_seconds() - start;
    if (!y) {
      state.SkipWithError(y.error().debug().c_str());
      return;
    }
    benchmark::DoNotOptimize(y->data());
    for (const Chunk& chunk : chunk_plan(x.size())) in_models += models.seconds(chunk.length);
  }
  const double audio = static_cast<double>(x.size()) / kRate * static_cast<double>(state.iterations());
  state.counters["rtf_outside_models"] = (total - in_models) / audio;
  state.counters["rtf_models"] = in_models / audio;
}
BENCHMARK(BM_OutsideModels)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Peak resident memory above the input while denoising range(0) minutes.
void BM_PeakMemory(benchmark::State& state) {
  Setup setup(state);
  if (!setup.engine) return;
  const std::vector<float> x = recording(static_cast<uint64_t>(state.range(0)) * 60);
  for (auto _ : state) {
    test::reset_peak_rss();
    const double before = test::peak_rss_mb();
    auto y = denoise_full_strength(*setup.inference, *setup.engine, x, nullptr, nullptr);
    if (!y) {
      state.SkipWithError(y.error().debug().c_str());
      return;
    }
    state.counters["peak_above_input_mb"] = test::peak_rss_mb() - before;
    state.counters["recording_mb"] = static_cast<double>(x.size() * sizeof(float)) / (1 << 20);
  }
}
BENCHMARK(BM_PeakMemory)->Arg(10)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace corvel::audio_dfn

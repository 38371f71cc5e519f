// Echo removal and voice separation: the signal processing around their models, and the memory of a
// whole separation pipeline on long recordings.
//   bench_audio_effects --benchmark_filter=OutsideModels   real-time factor of each engine's own work
//   bench_audio_effects --benchmark_filter=PeakMemory      separation of 10 and 20 minutes of 48 kHz stereo
// Targets: a real-time factor of at most 0.01 outside the models (one hour of audio in under 36 s, one
// core); a separation's peak memory of at most about four float copies of the recording at its own
// rate, growing linearly with its length.
// The models are stand-ins (a ramp decoder, a pass-through separator); their own run time is measured
// on the same tensors with bare sessions and subtracted.
#include "corvel/audio_effects.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <random>

#include "corvel/audio_demucs.h"
#include "corvel/audio_sidon.h"
#include "corvel/inference.h"
#include "corvel/model_tar.h"
#include "support/inference_support.h"
#include "support/peak_memory.h"

namespace corvel::audio {
namespace {

using test::stand_in_model;

// Time spent on the calling thread only: the signal processing runs there, and a busy machine that
// keeps the thread waiting does not count against it.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::vector<float> signal(size_t samples, uint32_t seed) {
  std::vector<float> x(samples);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * std::sin(static_cast<float>(i % 100'000) * 0.02f) + noise(rng);
  return x;
}

std::shared_ptr<inference::InferenceEngine> make_engine(benchmark::State& state, const test::TempDir& dir) {
  auto created = inference::InferenceEngine::create(true, dir.path(), nullptr);
  if (!created) {
    state.SkipWithError(created.error().debug().c_str());
    return nullptr;
  }
  return *created;
}

Ort::Value view(std::vector<float>& values, const std::vector<int64_t>& shape) {
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape.data(), shape.size());
}

// The encoder and decoder runs of one dereverb chunk of n samples on bare sessions.
double dereverb_model_seconds(inference::InferenceEngine& engine, const std::filesystem::path& archive,
                              size_t n) {
  static std::optional<std::pair<Ort::Session, Ort::Session>> sessions;
  if (!sessions) {
    const std::vector<std::byte> bytes = read_model_archive(archive).value();
    std::span<const std::byte> enc, dec;
    const std::vector<TarMember> members = tar_members(bytes).value();
    for (const TarMember& m : members) {
      if (m.name == "enc.onnx") enc = m.data;
      if (m.name == "dec.onnx") dec = m.data;
    }
    sessions.emplace(engine.create_session_from_bytes("dereverb-audio", enc, archive).value(),
                     engine.create_session_from_bytes("dereverb-audio", dec, archive).value());
  }
  const auto rows = static_cast<int64_t>(audio_sidon::feature_rows(n));
  std::vector<float> features(static_cast<size_t>(rows) * 160, 0.1f);
  std::vector<float> hidden(static_cast<size_t>(rows) * 1024, 0.1f);
  Ort::RunOptions options;
  const double start = thread_seconds();
  const char* enc_in[] = {"input_features"};
  const char* enc_out[] = {"last_hidden_state"};
  Ort::Value f = view(features, {1, rows, 160});
  sessions->first.Run(options, enc_in, &f, 1, enc_out, 1);
  const char* dec_in[] = {"hidden_state"};
  const char* dec_out[] = {"waveform"};
  Ort::Value h = view(hidden, {1, 1024, rows});
  sessions->second.Run(options, dec_in, &h, 1, dec_out, 1);
  return thread_seconds() - start;
}

// Real-time factor of the dereverb engine outside its models, for range(0) seconds at 16 kHz.
void BM_DereverbOutsideModels(benchmark::State& state) {
  test::TempDir dir;
  auto engine = make_engine(state, dir);
  if (!engine) return;
  const std::filesystem::path archive = stand_in_model("sidon-ramp.tar");
  auto sidon = audio_sidon::SidonEngine::load(*engine, archive);
  if (!sidon) return state.SkipWithError(sidon.error().debug().c_str());
  const std::vector<float> x = signal(static_cast<size_t>(state.range(0)) * 16'000, 1);
  const audio_sidon::CancelCheck never = [] { return false; };
  double total = 0, in_models = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    auto y = audio_sidon::dereverb_16k(*engine, *sidon, x, never, nullptr);
    total += thread_seconds() - start;
    if (!y) return state.SkipWithError(y.error().debug().c_str());
    benchmark::DoNotOptimize(y->data());
    for (const audio_sidon::Chunk& c : audio_sidon::chunks(x.size())) {
      in_models += dereverb_model_seconds(*engine, archive, c.end - c.start);
    }
  }
  const double audio = static_cast<double>(x.size()) / 16'000.0 * static_cast<double>(state.iterations());
  state.counters["rtf_outside_models"] = (total - in_models) / audio;
  state.counters["rtf_models"] = in_models / audio;
}
BENCHMARK(BM_DereverbOutsideModels)
    ->Arg(60)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// One separation model run on bare sessions.
double separation_model_seconds(inference::InferenceEngine& engine) {
  static std::optional<Ort::Session> session;
  if (!session) {
    session.emplace(
        engine
            .create_session_with_dimensions("vocals-audio", stand_in_model("demucs-pass.onnx"), std::nullopt)
            .value());
  }
  std::vector<float> spectrogram(audio_demucs::kSpectrogramValues, 0.1f);
  std::vector<float> wave(audio_demucs::kWaveformValues, 0.1f);
  Ort::RunOptions options;
  const double start = thread_seconds();
  const char* in_names[] = {"mix_spec", "mix_wave"};
  const char* out_names[] = {"vocals_spec", "vocals_wave"};
  Ort::Value in[] = {view(spectrogram, {1, 4, 2048, 336}), view(wave, {1, 2, 343'980})};
  session->Run(options, in_names, in, 2, out_names, 2);
  return thread_seconds() - start;
}

// Real-time factor of the separation engine outside its model, for range(0) seconds of 44.1 kHz stereo.
void BM_SeparationOutsideModels(benchmark::State& state) {
  test::TempDir dir;
  auto engine = make_engine(state, dir);
  if (!engine) return;
  const size_t n = static_cast<size_t>(state.range(0)) * 44'100;
  const std::vector<float> left = signal(n, 2);
  const std::vector<float> right = signal(n, 3);
  const audio_demucs::CancelCheck never = [] { return false; };
  double total = 0, in_models = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    auto voice = audio_demucs::separate_44100(*engine, stand_in_model("demucs-pass.onnx"), left, right, never,
                                              nullptr);
    total += thread_seconds() - start;
    if (!voice) return state.SkipWithError(voice.error().debug().c_str());
    benchmark::DoNotOptimize(voice->first.data());
    for (size_t s = 0; s < audio_demucs::segments(n).size(); ++s)
      in_models += separation_model_seconds(*engine);
  }
  const double audio = static_cast<double>(n) / 44'100.0 * static_cast<double>(state.iterations());
  state.counters["rtf_outside_models"] = (total - in_models) / audio;
  state.counters["rtf_models"] = in_models / audio;
}
BENCHMARK(BM_SeparationOutsideModels)
    ->Arg(60)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// Peak resident memory of the whole separation pipeline on range(0) minutes of 48 kHz stereo, above
// what the process held before, in megabytes and in float copies of the recording.
void BM_SeparationPeakMemory(benchmark::State& state) {
  test::TempDir dir;
  auto engine = make_engine(state, dir);
  if (!engine) return;
  const AudioTools tools{CORVEL_FFMPEG_PATH, CORVEL_FFPROBE_PATH};
  const std::filesystem::path pcm = dir / "source.pcm";
  const size_t samples = static_cast<size_t>(state.range(0)) * 60 * 48'000 * 2;
  {
    const std::vector<float> source = signal(samples, 4);
    if (!write_pcm_f32_cancellable(pcm, source, nullptr))
      return state.SkipWithError("cannot write the recording");
  }
  const double recording_mb = static_cast<double>(samples * sizeof(float)) / (1 << 20);
  for (auto _ : state) {
    test::reset_peak_rss();
    const double before = test::peak_rss_mb();
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto stems =
        vocals_pcm(tools, *engine, stand_in_model("demucs-pass.onnx"), pcm, 48'000, 2, cancel, nullptr);
    if (!stems) return state.SkipWithError("separation failed");
    const double peak = test::peak_rss_mb() - before;
    state.counters["peak_above_start_mb"] = peak;
    state.counters["recording_mb"] = recording_mb;
    state.counters["peak_in_copies"] = peak / recording_mb;
  }
}
BENCHMARK(BM_SeparationPeakMemory)->Arg(10)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace corvel::audio

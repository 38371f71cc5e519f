// Audio studio speed: waveform requests on a two-hour recording's peaks file (zooming and scrolling,
// warm), pause detection with trimming of one hour of 48 kHz stereo (raw PCM read included, ffmpeg
// excluded), and the import of a recording against a bare ffmpeg decode of the same file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

#include "corvel/audio_pcm.h"
#include "corvel/audio_peaks.h"
#include "corvel/audio_tools.h"
#include "corvel/audio_trim.h"
#include "support/temp_dir.h"
#include "two_hour_peaks.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace audio = corvel::audio;

corvel::test::TempDir& scratch() {
  static corvel::test::TempDir dir;
  return dir;
}

// Speech stand-in: 3 s of a modulated tone, then a pause of 0.4 to 2.6 s, over and over.
std::vector<float> speech_like(uint64_t frames, uint32_t rate, uint32_t channels) {
  std::vector<float> out(frames * channels);
  std::mt19937 rng(7);
  uint64_t f = 0;
  while (f < frames) {
    const uint64_t talk = std::min<uint64_t>(frames - f, 3 * rate);
    for (uint64_t i = 0; i < talk; ++i, ++f) {
      const float v = 0.4f * std::sin(static_cast<float>(f) * 0.05f) * (0.6f + 0.4f * std::sin(f * 0.0003f));
      for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    const uint64_t pause = std::min<uint64_t>(frames - f, (400 + rng() % 2200) * rate / 1000);
    f += pause;  // zeros
  }
  return out;
}

// Zooms and scrolls over a two-hour waveform at 4096 buckets; p95 of one request, cache warm.
void BM_PeaksForRangeWarm(benchmark::State& state) {
  const auto& path = corvel::bench::two_hour_peaks();
  constexpr double kDuration = corvel::bench::kTwoHours;
  if (!audio::peaks_for_range(path, 4096, 48000, 0.0, kDuration, kDuration)) {
    state.SkipWithError("peaks file not readable");
    return;
  }
  std::mt19937 rng(1);
  std::vector<double> ms;
  for (auto _ : state) {
    const double span = kDuration / std::pow(2.0, rng() % 14);  // whole recording down to ~0.9 s
    const double start = std::uniform_real_distribution<double>(0.0, kDuration - span)(rng);
    const auto t0 = Clock::now();
    auto answer = audio::peaks_for_range(path, 4096, 48000, start, start + span, kDuration);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(answer);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["goal_ms"] = 20;
}
BENCHMARK(BM_PeaksForRangeWarm)->Iterations(400)->Unit(benchmark::kMillisecond);

// CPU seconds this process has used so far.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One hour of 48 kHz stereo: the pauses found in the raw PCM, then the samples read again and cut, as the
// preview and export jobs do. CPU seconds per audio hour (goal: under 1), for the whole road and each
// step. Reading holds the hour in new memory; fresh_memory_cpu_s_per_gib is what this machine charges
// for the first touch of a GiB of it (virtual machines can charge far more than real hardware).
void BM_PausesOneHour(benchmark::State& state) {
  constexpr uint32_t kRate = 48000;
  const auto pcm = scratch() / "hour.pcm";
  {
    const auto samples = speech_like(3600ull * kRate, kRate, 2);
    if (!audio::write_pcm_f32_cancellable(pcm, samples, nullptr)) {
      state.SkipWithError("cannot write the recording");
      return;
    }
  }
  size_t kept = 0, pauses = 0;
  double detect_s = 0, read_s = 0, trim_s = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    auto found = audio::detect_trim_pauses_cancellable(pcm, 2, kRate, corvel::TrimMinPause::One,
                                                       corvel::SilenceLevel::Medium, nullptr);
    const double t1 = cpu_seconds();
    auto samples = audio::read_pcm_f32_cancellable(pcm, 2, nullptr);
    const double t2 = cpu_seconds();
    auto trimmed = audio::apply_trim_cancellable(std::move(*samples), 2, kRate, *found, nullptr);
    const double t3 = cpu_seconds();
    detect_s += t1 - t0;
    read_s += t2 - t1;
    trim_s += t3 - t2;
    pauses = found->size();
    kept = trimmed->size();
    benchmark::DoNotOptimize(trimmed->data());
  }
  std::filesystem::remove(pcm);
  const auto n = static_cast<double>(state.iterations());
  state.counters["pauses"] = static_cast<double>(pauses);
  state.counters["kept_minutes"] = static_cast<double>(kept) / 2 / kRate / 60;
  state.counters["cpu_s_per_hour"] = (detect_s + read_s + trim_s) / n;
  state.counters["detect_cpu_s"] = detect_s / n;
  state.counters["read_cpu_s"] = read_s / n;
  state.counters["trim_cpu_s"] = trim_s / n;
  {
    const double t0 = cpu_seconds();
    std::vector<float> fresh(size_t{256} << 18);  // 256 MiB, zeroed: every page touched once
    benchmark::DoNotOptimize(fresh.data());
    state.counters["fresh_memory_cpu_s_per_gib"] = (cpu_seconds() - t0) * 4;
  }
}
BENCHMARK(BM_PausesOneHour)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// Ten minutes of 48 kHz stereo 16-bit WAV: the import (decode to raw PCM, playback WAV, peaks file and
// picture) against `ffmpeg -i <file> -f f32le <out>` alone. throughput_ratio = bare time / import time
// (goal: at least 0.9).
void BM_ImportAgainstBareDecode(benchmark::State& state) {
  const auto wav = scratch() / "ten-minutes.wav";
  {
    auto c = corvel::ffmpeg::command(CORVEL_FFMPEG_PATH);
    c.args_add({"-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=600",
                "-ac", "2", "-c:a", "pcm_s16le"});
    c.arg(wav);
    if (!corvel::ffmpeg::capture(c, {}, {})) {
      state.SkipWithError("cannot make the recording");
      return;
    }
  }
  const audio::AudioTools tools{CORVEL_FFMPEG_PATH, CORVEL_FFPROBE_PATH};
  auto info = tools.probe(wav);
  if (!info) {
    state.SkipWithError("probe failed");
    return;
  }
  double import_s = 0, bare_s = 0, step_decode_s = 0, step_wav_s = 0, step_peaks_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto asset = tools.import_pcm(*info, scratch().path());
    import_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!asset) {
      state.SkipWithError("import failed");
      return;
    }
    // The steps one by one, on the asset's own working file.
    {
      const auto folder = scratch() / "steps";
      std::filesystem::create_directories(folder);
      const auto pcm = folder / "steps.pcm";
      auto s0 = Clock::now();
      // The import's decode, writing the file itself where the import copies it from the pipe.
      auto decode = audio::decode_command(CORVEL_FFMPEG_PATH, wav, 2, audio::kMaxDurationSeconds);
      decode.args.back() = pcm.string();
      audio::run_audio_ffmpeg(decode, wav, pcm, nullptr);
      auto s1 = Clock::now();
      audio::write_playback_wav_cancellable(CORVEL_FFMPEG_PATH, pcm, 48000, 2, folder / "steps.wav", nullptr);
      auto s2 = Clock::now();
      audio::build_peaks_file_cancellable(pcm, 2, folder, "steps", nullptr);
      auto s3 = Clock::now();
      step_decode_s += std::chrono::duration<double>(s1 - s0).count();
      step_wav_s += std::chrono::duration<double>(s2 - s1).count();
      step_peaks_s += std::chrono::duration<double>(s3 - s2).count();
      std::filesystem::remove_all(folder);
    }
    asset = {};
    const auto out = scratch() / "bare.pcm";
    auto c = corvel::ffmpeg::command(CORVEL_FFMPEG_PATH);
    c.input(wav);
    c.args_add({"-f", "f32le", "-y"});
    c.arg(out);
    t0 = Clock::now();
    const bool ok = static_cast<bool>(audio::run_audio_ffmpeg(c, wav, out, nullptr));
    bare_s += std::chrono::duration<double>(Clock::now() - t0).count();
    std::filesystem::remove(out);
    if (!ok) {
      state.SkipWithError("bare decode failed");
      return;
    }
  }
  state.counters["import_s"] = import_s / state.iterations();
  state.counters["bare_decode_s"] = bare_s / state.iterations();
  state.counters["throughput_ratio"] = bare_s / import_s;
  state.counters["step_decode_s"] = step_decode_s / state.iterations();
  state.counters["step_wav_s"] = step_wav_s / state.iterations();
  state.counters["step_peaks_s"] = step_peaks_s / state.iterations();
  std::filesystem::remove(wav);
}
BENCHMARK(BM_ImportAgainstBareDecode)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

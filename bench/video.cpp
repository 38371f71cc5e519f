// The video export's frame rate against its slowest stage, at 640 x 360 through the stand-in video
// upscale model (whole frame, 2x): decoding alone, the model alone, encoding alone, and the export that
// runs all three at once. Goal: the export reaches at least 90 % of the slowest stage's rate.
//   bench_video --benchmark_filter=Export
// Peak memory while exporting is reported for a short and a four times longer clip: it must stay flat,
// since at most two decoded and two enhanced frames wait at any time.
#include "corvel/video.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "corvel/ffmpeg.h"
#include "corvel/inference.h"
#include "corvel/tiling.h"
#include "corvel/video_export.h"
#include "support/temp_dir.h"
#include "support/video_clips.h"

namespace corvel::video {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One RGB frame is 640 x 360 x 3 = 691,200 bytes.
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;

// Resident memory now, in MB.
double rss_mb() {
  // statm's first two fields are the total size and the resident size, both in pages.
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  // Example: 25,600 resident pages of 4,096 bytes give 100 MB.
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Samples the resident memory every 5 ms while it lives; the highest sample.
class RssSampler {
 public:
  // thread_ is declared after stop_ and peak_, so both exist before the thread starts reading
  // them.
  RssSampler()
      : thread_([this] {
          while (!stop_) {
            const double now = rss_mb();
            double seen = peak_.load();
            // Raises the peak only: on failure compare_exchange_weak reloads seen, and the loop
            // stops once another value is already higher.
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~RssSampler() { stop(); }
  // Can be called more than once: the joinable check skips a second join, and the destructor calls
  // it again.
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0.0};
  std::thread thread_;
};

struct Fixture {
  test::TempDir dir;
  fs::path clip;
  VideoInfo info;
  std::shared_ptr<inference::InferenceEngine> engine;
  fs::path model = fs::path(CORVEL_FIXTURE_DIR) / "models" / "upscale-video-standin.onnx";
  // Set only once the clip is made, probed and the engine created; each benchmark checks it before
  // using anything else.
  bool ok = false;

  explicit Fixture(double seconds) {
    clip = dir / "clip.mp4";
    test::ClipSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.seconds = seconds;
    if (!test::make_clip(clip, settings)) return;
    const VideoTools tools{CORVEL_FFMPEG_PATH, CORVEL_FFPROBE_PATH, std::nullopt, {}, std::nullopt};
    auto probed = tools.probe(clip);
    if (!probed) return;
    info = *probed;
    auto made = inference::InferenceEngine::create(
        true, dir.path(),
        std::make_shared<inference::AtomicInferenceCounter>(std::make_shared<std::atomic<uint64_t>>(0)));
    if (!made) return;
    engine = std::move(*made);
    ok = true;
  }

  JobResult<std::vector<uint8_t>> enhance(std::span<const uint8_t> frame) {
    // The whole frame at 2x, so the input must be a full 640 x 360 RGB frame.
    return tiling::process_frame(*engine, model, "upscale-video", 2, frame, kWidth, kHeight, RunControl{});
  }
};

// A fresh flag that is never set, so processes run to their end.
CancelFlag never() { return std::make_shared<std::atomic<bool>>(false); }

void BM_DecodeOnly(benchmark::State& state) {
  Fixture fx(2.0);
  if (!fx.ok) return state.SkipWithError("no clip");
  uint64_t frames = 0;
  for (auto _ : state) {
    auto decoder = ffmpeg::Process::spawn(export_decode_command(CORVEL_FFMPEG_PATH, fx.info), never());
    if (!decoder) return state.SkipWithError("no decoder");
    auto out = decoder->take_stdout();
    std::vector<uint8_t> frame(size_t{kWidth} * kHeight * 3);
    // Counts only complete frames; a short read at the end of the stream ends the pass.
    for (;;) {
      size_t got = 0;
      // A pipe may return less than a frame per read, so reads repeat until the frame is full or
      // the stream ends.
      while (got < frame.size()) {
        const ssize_t n = ::read(out.get(), frame.data() + got, frame.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < frame.size()) break;
      ++frames;
    }
    (void)decoder->wait(never());
  }
  // kIsRate divides the frame total over all iterations by the elapsed time, giving frames per
  // second.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_ModelOnly(benchmark::State& state) {
  // A 0.2 s clip is enough, since only the engine is used and the frame is synthetic.
  Fixture fx(0.2);
  if (!fx.ok) return state.SkipWithError("no clip");
  const std::vector<uint8_t> frame(size_t{kWidth} * kHeight * 3, 100);
  (void)fx.enhance(frame);  // the session is made before the clock runs
  uint64_t frames = 0;
  for (auto _ : state) {
    auto out = fx.enhance(frame);
    if (!out) return state.SkipWithError("model run failed");
    ++frames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_EncodeOnly(benchmark::State& state) {
  Fixture fx(2.0);
  if (!fx.ok) return state.SkipWithError("no clip");
  const FeatureOptions options = options::Upscale{Scale::Two};
  // The encoder expects frames at the 2x export size, so the buffer is sized from it, not from the
  // clip.
  const ExportSize size = export_size(fx.info, options);
  std::vector<uint8_t> frame(size_t{size.encoded_width} * size.encoded_height * 3);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 / 3);
  uint64_t frames = 0;
  for (auto _ : state) {
    const fs::path out = fx.dir / "encoded.mp4";
    auto encoder = ffmpeg::Process::spawn(
        export_encode_command(CORVEL_FFMPEG_PATH, fx.info, options, "libx264", out), never());
    if (!encoder) return state.SkipWithError("no encoder");
    auto in = encoder->take_stdin();
    // As many frames as the clip has, matching what an export would encode.
    for (uint64_t i = 0; i < fx.info.frames; ++i) {
      frame[i % frame.size()] ^= 0xFF;  // no two frames alike
      if (::write(in.get(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
      ++frames;
    }
    // Closing stdin gives the encoder end of input; without it, wait would block.
    in.close();
    (void)encoder->wait(never());
    fs::remove(out);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_Export(benchmark::State& state) {
  // The argument is the clip length in seconds: 2 and 8, the longer one four times the shorter.
  Fixture fx(static_cast<double>(state.range(0)));
  if (!fx.ok) return state.SkipWithError("no clip");
  const FeatureOptions options = options::Upscale{Scale::Two};
  (void)fx.enhance(std::vector<uint8_t>(size_t{kWidth} * kHeight * 3, 100));
  uint64_t frames = 0;
  double peak = 0.0;
  // The baseline for rss_growth_mb, read after the warm-up so the loaded session is not counted as
  // growth.
  const double before = rss_mb();
  for (auto _ : state) {
    auto reserved = image::reserve_export_paths(fx.dir.path(), "export", "mp4");
    auto partial = PartialOutput::create(reserved->partial_path);
    if (!partial) return state.SkipWithError("no partial file");
    fs::path final_path = reserved->final_path;
    // A new sampler per iteration, stopped right after the export so only the export's memory is
    // sampled.
    RssSampler sampler;
    auto published = run_export(
        CORVEL_FFMPEG_PATH, fx.info, options, "libx264", final_path, partial->path(), never(),
        [&](std::vector<uint8_t> frame) { return fx.enhance(frame); },
        [&](uint64_t) -> JobResult<> { return {}; });
    peak = std::max(peak, sampler.stop());
    if (!published) return state.SkipWithError("export failed");
    // Frames come from the probed clip, since run_export reports no count of its own.
    frames += fx.info.frames;
    fs::remove(*published);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak;
  state.counters["rss_growth_mb"] = peak - before;
}

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration per clip length; the two runs' peak memory is what shows whether it stays flat.
BENCHMARK(BM_Export)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace corvel::video

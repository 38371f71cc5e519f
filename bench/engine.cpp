// The engine facade's hot paths on the main thread: starting the export of a 100-megapixel image whose
// preview result is reused (target: well under 50 ms, whatever the image size), starting the export of
// a two-hour recording (goal under 50 ms), the waveform lanes of a two-hour recording (goal 20 ms p95,
// warm), and listing and recording a full export history of 500 entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "corvel/app_core.h"
#include "corvel/history.h"
#include "two_hour_peaks.h"

namespace {

namespace fs = std::filesystem;
using namespace corvel;

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string folder = (fs::temp_directory_path() / "corvel-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) != nullptr) path_ = folder;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_small_file(const fs::path& path) { std::ofstream(path) << "x"; }

// A 10000 x 10000 image with a denoise preview whose result the export reuses.
void open_large_image_with_preview(AppCore& core) {
  constexpr uint32_t kSide = 10000;
  const FeatureOptions options = options::Denoise{Strength::Full};
  auto source = std::make_shared<image::ImportedFile>();
  source->path = "/photos/large.png";
  source->image.width = source->image.height = kSide;
  source->image.format = image::ImageFileFormat::Png;
  source->image.rgb.assign(size_t{kSide} * kSide * 3, 128);
  auto pixels = std::make_shared<tiling::ProcessedImage>();
  pixels->rgb.assign(size_t{kSide} * kSide * 3, 100);

  workspace::OpenImage open;
  open.id = new_uuid();
  open.source = std::move(source);
  open.processed = workspace::ProcessedImage{std::move(pixels), kSide, kSide, options};
  auto ws = core.image.lock();
  workspace::replace_file(*ws, std::move(open), options);
  ws->preview = workspace::ImagePreview{new_uuid(), "/tmp/preview.png", options, false};
}

void BM_StartExportReusing100MegapixelResult(benchmark::State& state) {
  ScratchFolder folder;
  AppPaths paths(folder.path() / "data", folder.path() / "cache", folder.path() / "logs");
  auto core = AppCore::create(paths, folder.path() / "models", Config{}, update::UpdateGate());
  if (!core) {
    state.SkipWithError("engine could not be built");
    return;
  }
  open_large_image_with_preview(**core);
  // The job itself ends at its free-space check, so only the start is measured.
  (*core)->set_free_space_probe(
      [](const fs::path&) -> std::expected<uint64_t, std::error_code> { return 0; });
  JobRunner runner;
  const ImageExportRequest request{image::ImageFileFormat::Png, 90, "large", folder.path() / "exports",
                                   false};
  for (auto _ : state) {
    auto started = AppCore::start_export(*core, runner, make_job_event_sink([](JobEvent) {}), request);
    state.PauseTiming();
    if (!started || !*started || (*started)->total_units != 1)
      state.SkipWithError("export did not start reusing");
    runner.wait_idle(std::chrono::seconds(30));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartExportReusing100MegapixelResult)->Unit(benchmark::kMillisecond)->UseRealTime();

// A two-hour 48 kHz stereo recording after a Trim preview that found a pause every three seconds, the
// user having kept every other one; its peaks file is real, its PCM is never read here.
std::string open_two_hour_recording(AppCore& core, const fs::path& folder) {
  const FeatureOptions options = options::Trim{};
  workspace::OpenAudio open;
  open.id = new_uuid();
  open.path = folder / "two-hours.wav";
  open.info.path = open.path;
  open.info.name = "two-hours.wav";
  open.info.duration = bench::kTwoHours;
  open.info.duration_ms = 7'200'000;
  open.info.sample_rate = bench::kPeaksRate;
  open.info.channels = open.info.working_channels = 2;
  open.pcm.pcm = folder / "two-hours.pcm";
  open.pcm.peaks = bench::two_hour_peaks();
  open.pcm.frames = static_cast<uint64_t>(bench::kTwoHours) * bench::kPeaksRate;
  open.pcm.sample_rate = bench::kPeaksRate;
  open.pcm.channels = 2;
  std::vector<audio::TrimPause> pauses;
  for (double t = 2.0; t + 1.5 < bench::kTwoHours; t += 3.0) {
    pauses.push_back({new_uuid(), t, t + 1.5, t + 0.25, t + 1.25, 1.0, pauses.size() % 2 == 0});
  }
  audio::ProcessedAudio result{new_uuid(),   "2026-03-01T09:15:02+00:00",
                               open.pcm.pcm, open.pcm.peaks,
                               open.pcm.wav, pauses,
                               std::nullopt, nullptr,
                               options};
  const std::string id = open.id;
  core.replace_audio(std::move(open), options);
  auto ws = core.audio.lock();
  workspace::store_audio_preview(*ws, id, options, std::move(result), std::move(pauses));
  return id;
}

Result<std::shared_ptr<AppCore>> bench_engine(const fs::path& folder) {
  AppPaths paths(folder / "data", folder / "cache", folder / "logs");
  if (!paths.initialize()) return fail(AppError::internal("folders"));
  return AppCore::create(paths, folder / "models", Config{}, update::UpdateGate());
}

void BM_StartAudioExportTwoHourRecording(benchmark::State& state) {
  ScratchFolder folder;
  auto core = bench_engine(folder.path());
  if (!core) {
    state.SkipWithError("engine could not be built");
    return;
  }
  open_two_hour_recording(**core, folder.path());
  // Room for any export; the job itself ends at once, as the recording's PCM is not there.
  (*core)->set_free_space_probe(
      [](const fs::path&) -> std::expected<uint64_t, std::error_code> { return uint64_t{1} << 50; });
  JobRunner runner;
  for (auto _ : state) {
    auto started =
        AppCore::start_audio_export(*core, runner, make_job_event_sink([](JobEvent) {}),
                                    AudioExportFormat::Wav, 256, "two-hours_trim", folder.path() / "exports");
    state.PauseTiming();
    if (!started || !*started) state.SkipWithError("export did not start");
    runner.wait_idle(std::chrono::seconds(30));
    state.ResumeTiming();
  }
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_StartAudioExportTwoHourRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

// Zooms and scrolls the source lane of a two-hour recording at 4096 buckets through the engine; p95 of
// one request, peaks cache warm.
void BM_AudioLaneTwoHoursWarm(benchmark::State& state) {
  ScratchFolder folder;
  auto core = bench_engine(folder.path());
  if (!core) {
    state.SkipWithError("engine could not be built");
    return;
  }
  const std::string id = open_two_hour_recording(**core, folder.path());
  if (!(*core)->audio_peaks(id, "source", 4096, 0.0, bench::kTwoHours)) {
    state.SkipWithError("peaks file not readable");
    return;
  }
  std::mt19937 rng(1);
  std::vector<double> ms;
  for (auto _ : state) {
    const double span = bench::kTwoHours / std::pow(2.0, rng() % 14);  // whole recording down to ~0.9 s
    const double start = std::uniform_real_distribution<double>(0.0, bench::kTwoHours - span)(rng);
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = (*core)->audio_peaks(id, "source", 4096, start, start + span);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(answer);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["goal_ms"] = 20;
}
BENCHMARK(BM_AudioLaneTwoHoursWarm)->Iterations(400)->Unit(benchmark::kMillisecond);

history::ExportRecord bench_record(const fs::path& folder) {
  return history::ExportRecord{folder / "export.png",        folder / "source.png", "png", 4096, 3072,
                               options::Upscale{Scale::Two}, Module::Image};
}

Result<history::DisplayImage> small_thumbnail(const fs::path& path) {
  write_small_file(path);
  return history::DisplayImage{path.string(), 320, 240};
}

// A history of 500 entries whose files exist, as a long-used installation has.
history::HistoryStore full_history(const fs::path& folder) {
  write_small_file(folder / "export.png");
  write_small_file(folder / "source.png");
  fs::create_directories(folder / "history" / "thumbs");
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (size_t i = 0; i < history::kMaxEntries; ++i) {
    history::HistoryEntry e;
    e.id = new_uuid();
    e.options = history::recorded_options(options::Upscale{Scale::Two});
    e.export_path = (folder / "export.png").string();
    e.export_name = "export.png";
    e.original_path = (folder / "source.png").string();
    e.original_name = "source.png";
    e.output_width = 4096;
    e.output_height = 3072;
    e.format = "png";
    e.size_bytes = 1;
    e.created_at = "2026-03-01T09:15:02.048213+00:00";
    const fs::path thumb = history::HistoryStore::thumb(folder / "history", e.id);
    write_small_file(thumb);
    e.thumbnail = history::DisplayImage{thumb.string(), 320, 240};
    entries.push_back(e.to_json());
  }
  std::ofstream(folder / "history" / "exports.json") << entries.dump();
  return history::HistoryStore::load(folder / "history");
}

void BM_HistoryList500(benchmark::State& state) {
  ScratchFolder folder;
  auto store = full_history(folder.path());
  JobRunner runner;
  for (auto _ : state) benchmark::DoNotOptimize(store.list(Module::Image, runner.active()));
}
BENCHMARK(BM_HistoryList500)->Unit(benchmark::kMillisecond);

// Every recording rewrites the whole file (synced) and cuts the oldest entry with its thumbnail.
void BM_HistoryRecordInto500(benchmark::State& state) {
  ScratchFolder folder;
  auto store = full_history(folder.path());
  for (auto _ : state) {
    if (!store.record(bench_record(folder.path()), small_thumbnail)) state.SkipWithError("recording failed");
  }
}
BENCHMARK(BM_HistoryRecordInto500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

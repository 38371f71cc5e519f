// The engine facade's hot paths on the main thread: starting the export of a 100-megapixel image whose
// preview result is reused (target: well under 50 ms, whatever the image size), and listing and
// recording a full export history of 500 entries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "corvel/app_core.h"
#include "corvel/history.h"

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

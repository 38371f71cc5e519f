// Image studio speed: opening large JPEG photos taken in portrait (EXIF orientation 6) against
// libjpeg-turbo's own djpeg on the same file, the display copy of an 8000 x 6000 RGBA image, and PNG,
// JPEG and WebP exports of 50 megapixels including the sync to disk.
#include "corvel/image.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "support/image_files.h"

// posix_spawn takes the environment explicitly, so djpeg gets this process's own environment
// through this declaration.
extern char** environ;

namespace {

using corvel::test::Bytes;
using Clock = std::chrono::steady_clock;

// One temporary directory shared by every benchmark in this file; as a function-local static it is
// created on first use and lives until the program exits.
corvel::test::TempDir& scratch() {
  static corvel::test::TempDir dir;
  return dir;
}

// A photo-like picture: smooth gradients with a fine texture, so the codecs do realistic work.
Bytes picture(uint32_t w, uint32_t h, uint32_t channels) {
  // The grain comes from a linear congruential generator: its top three bits give 0..7, minus 4
  // gives -4..3. Red follows x, green follows y and blue the diagonal, each clamped to 0..255.
  Bytes out(size_t{w} * h * channels);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = out.data() + size_t{y} * w * channels;
    for (uint32_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>(state >> 29) - 4;
      uint8_t* p = row + size_t{x} * channels;
      p[0] = static_cast<uint8_t>(std::clamp(int(x * 255 / w) + grain, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(int(y * 255 / h) + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(int((x + y) * 127 / (w + h)) + 64 + grain, 0, 255));
      // With four channels, alpha ramps up across the first eighth of the width and is opaque
      // after it; for w = 8000 and x = 500 it is 500 * 255 / 1000 = 127.
      if (channels == 4) p[3] = static_cast<uint8_t>(x < w / 8 ? x * 255 / (w / 8) : 255);
    }
  }
  return out;
}

// A portrait photo as cameras store it: landscape pixels and EXIF orientation 6.
const std::filesystem::path& portrait_jpeg(uint32_t w, uint32_t h) {
  // Cached per size, so each size's file is written once and reused by later runs; an empty path
  // means it has not been written yet.
  static std::map<std::pair<uint32_t, uint32_t>, std::filesystem::path> files;
  auto& path = files[{w, h}];
  if (path.empty()) {
    path = scratch() / ("portrait-" + std::to_string(w) + "x" + std::to_string(h) + ".jpg");
    corvel::test::write_file(
        path, corvel::test::jpeg_bytes(picture(w, h, 3), w, h,
                                       corvel::test::JpegOptions().with_quality(90).with_orientation(6)));
  }
  return path;
}

// Returns wall seconds including the process spawn, or -1 when the spawn fails or djpeg exits
// abnormally or with a non-zero status.
double run_djpeg(const std::filesystem::path& file) {
  const std::string path = file.string();
  const char* argv[] = {"djpeg", "-outfile", "/dev/null", path.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/usr/bin/djpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_OpenPortraitJpeg(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const auto& file = portrait_jpeg(w, h);
  double djpeg = 1e9;
  // Takes the best of three runs; a single failed run gives -1, which the minimum keeps, so the
  // check below skips the benchmark.
  for (int i = 0; i < 3; ++i) djpeg = std::min(djpeg, run_djpeg(file));
  if (djpeg < 0) {
    state.SkipWithError("djpeg (libjpeg-turbo-progs) did not run");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto imported = corvel::image::import_from_path(file);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    // Orientation 6 stores a rotated portrait, so a correctly turned import is as wide as the
    // stored height.
    if (!imported || imported->image.width != h) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(imported);
  }
  // Some of the time is the first touch of the decoded buffer's fresh pages, which djpeg (writing to
  // /dev/null) never needs; on virtual machines that cost can dominate. Shown for comparison.
  const auto touch_start = Clock::now();
  // Value-initialization writes every byte, so this times allocating and first touching a buffer
  // the size of the decoded image.
  std::vector<uint8_t> pixels(size_t{w} * h * 3);
  benchmark::DoNotOptimize(pixels.data());
  state.counters["first_touch_ms"] = std::chrono::duration<double>(Clock::now() - touch_start).count() * 1e3;
  state.counters["megapixels"] = double(w) * h / 1e6;
  state.counters["djpeg_ms"] = djpeg * 1e3;
  // Mean import time over the best djpeg time; for example, a 0.6 s total over 3 iterations
  // against 0.1 s gives 2.0.
  state.counters["ratio_to_djpeg"] = total / static_cast<double>(state.iterations()) / djpeg;
}
BENCHMARK(BM_OpenPortraitJpeg)
    ->Args({6000, 4000})
    ->Args({12500, 8000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_DisplayCopy8000x6000Rgba(benchmark::State& state) {
  const Bytes rgba = picture(8000, 6000, 4);
  auto [rgb, alpha] = corvel::image::split_rgba(rgba, 8000, 6000);
  const auto path = scratch() / "display-source.png";
  for (auto _ : state) {
    auto written = corvel::image::write_display_png(path, rgb, corvel::image::alpha_view(alpha), 8000, 6000);
    if (!written) state.SkipWithError("display copy failed");
  }
}
BENCHMARK(BM_DisplayCopy8000x6000Rgba)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Export50Megapixels(benchmark::State& state) {
  // The format enum arrives as the integer benchmark argument registered below.
  const auto format = static_cast<corvel::image::ImageFileFormat>(state.range(0));
  // 8660 * 5774 = 50,002,840 pixels.
  constexpr uint32_t w = 8660, h = 5774;  // 50.0 megapixels
  // Static, so the picture is built once and shared by the PNG, JPEG and WebP runs.
  static const Bytes rgb = picture(w, h, 3);
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto paths =
        corvel::image::reserve_export_paths(scratch().path(), "export", corvel::image::extension(format));
    auto size = corvel::image::write_export(paths->final_path, paths->partial_path, format, 90, rgb,
                                            std::nullopt, w, h, false);
    if (!size) state.SkipWithError("export failed");
    bytes = size.value_or(0);
    // Deleting the export is kept out of the timing, and each iteration starts without the
    // previous file.
    state.PauseTiming();
    std::filesystem::remove(paths->final_path);
    state.ResumeTiming();
  }
  state.SetLabel(std::string(corvel::image::extension(format)));
  // Size of the last iteration's file, in decimal megabytes.
  state.counters["file_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_Export50Megapixels)
    ->Arg(static_cast<int>(corvel::image::ImageFileFormat::Png))
    ->Arg(static_cast<int>(corvel::image::ImageFileFormat::Jpeg))
    ->Arg(static_cast<int>(corvel::image::ImageFileFormat::Webp))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

// Saving a state file the size of a full export history (about 300 KB), the sync to disk included.
#include "corvel/atomic_json.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

// Each of the 500 objects keeps its keys in insertion order, so every save serializes the same
// bytes.
nlohmann::ordered_json history_like_document() {
  // 500 entries of roughly 600 bytes each.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (int i = 0; i < 500; ++i) {
    // The suffixes run from 100000000000 to 100000000499, all twelve digits, so every id has the
    // same length.
    entries.push_back({{"id", "3f1c2a9e-8b7d-4c1e-9f00-" + std::to_string(100000000000 + i)},
                       {"module", "image"},
                       {"feature", "upscale"},
                       {"source", "/home/someone/Pictures/holiday/IMG_" + std::to_string(1000 + i) + ".jpg"},
                       {"output", "/home/someone/Pictures/Corvel Studio/IMG_" + std::to_string(1000 + i) +
                                      "_upscaled_4x.png"},
                       {"createdAt", "2026-03-01T09:15:02.048213Z"},
                       {"options", {{"kind", "upscale"}, {"scale", 4}, {"strength", 0.75}}},
                       {"thumbnail", std::string(240, 'T')},
                       {"width", 4096},
                       {"height", 3072}});
  }
  return entries;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest-lower rank, no interpolation: with 40 repetitions, p95 picks index 0.95 × 39 = 37.05 →
  // 37 and p50 picks 19.5 → 19.
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_AtomicJson300K(benchmark::State& state) {
  const auto doc = history_like_document();
  std::string folder = (std::filesystem::temp_directory_path() / "corvel-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place in the string's buffer, so folder then names the
  // created directory.
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const auto target = std::filesystem::path(folder) / "history.json";
  // Every iteration overwrites the same target, so after the first save each write replaces an
  // existing file.
  for (auto _ : state) {
    if (!corvel::atomic_json(target, doc)) state.SkipWithError("write failed");
  }
  // Measured after the loop, this reports the size of the last file written.
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(target));
  // Removes the target along with its folder.
  std::filesystem::remove_all(folder);
}

// One write per repetition, so the aggregates are per-save times.
BENCHMARK(BM_AtomicJson300K)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(40)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

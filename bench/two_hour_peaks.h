// The peaks file of a two-hour 48 kHz recording, built from its pyramid directly (decoding two hours of
// audio would take minutes), for the waveform benchmarks of the audio layer and of the engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "corvel/audio_peaks.h"
#include "support/temp_dir.h"

namespace corvel::bench {

inline constexpr double kTwoHours = 7200.0;
inline constexpr uint32_t kPeaksRate = 48000;

// Written once per process into a folder of its own; the path.
inline const std::filesystem::path& two_hour_peaks() {
  static test::TempDir folder;
  static std::filesystem::path path;
  if (path.empty()) {
    const uint64_t samples = static_cast<uint64_t>(kTwoHours) * kPeaksRate;
    audio::PeakPyramid pyramid;
    std::vector<float> level((samples + 255) / 256 * 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      level[i] = -0.3f * std::fabs(std::sin(i * 0.001f));
      level[i + 1] = 0.3f * std::fabs(std::cos(i * 0.0007f));
    }
    pyramid.levels.push_back(std::move(level));
    while (pyramid.levels.back().size() > 2) {
      const auto& finer = pyramid.levels.back();
      std::vector<float> next;
      for (size_t p = 0; p < finer.size(); p += 4) {
        const bool pair = p + 2 < finer.size();
        next.push_back(pair ? std::min(finer[p], finer[p + 2]) : finer[p]);
        next.push_back(pair ? std::max(finer[p + 1], finer[p + 3]) : finer[p + 1]);
      }
      pyramid.levels.push_back(std::move(next));
    }
    path = folder / "two-hours-peaks.json";
    test::write_file(path, audio::peaks_json(pyramid));
  }
  return path;
}

}  // namespace corvel::bench

// The Trim feature: long silences of a spoken recording are found with a windowed loudness test and
// shortened, keeping a quarter of a second at each end of every pause and joining the pieces with a
// short equal-power crossfade.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "corvel/jobs.h"
#include "corvel/types.h"

namespace corvel::audio {

// One detected pause; times in seconds from the start of the recording.
struct TrimPause {
  std::string id;
  double start = 0.0;
  double end = 0.0;
  double cut_start = 0.0;      // start + 0.25
  double cut_end = 0.0;        // end − 0.25
  double saved_seconds = 0.0;  // what the cut removes, crossfade included
  bool kept = false;           // the user keeps this pause whole
  bool operator==(const TrimPause&) const = default;
};

// The silence level in dB: −45, −35, −25.
int silence_db(SilenceLevel level);
// 10^(dB / 20) in 32-bit floats: a window whose RMS is below it is silent.
float silence_threshold(SilenceLevel level);
double min_pause_seconds(TrimMinPause min_pause);

// The pauses of a mono signal, in time order. `sample_rate` is at least 16000.
JobResult<std::vector<TrimPause>> detect_trim_pauses(std::span<const float> mono, uint32_t sample_rate,
                                                     TrimMinPause min_pause, SilenceLevel silence,
                                                     const CancelFlag& cancel);
// The same on a raw PCM file (read and mixed to mono first).
JobResult<std::vector<TrimPause>> detect_trim_pauses_cancellable(const std::filesystem::path& pcm_path,
                                                                 uint32_t channels, uint32_t sample_rate,
                                                                 TrimMinPause min_pause, SilenceLevel silence,
                                                                 const CancelFlag& cancel);

// Milliseconds left of `frames` frames after cutting the pauses that are not kept.
uint32_t retained_duration_ms(uint64_t frames, uint32_t sample_rate, std::span<const TrimPause> pauses);

// The interleaved samples without the cut parts of the pauses that are not kept.
JobResult<std::vector<float>> apply_trim_cancellable(std::span<const float> samples, uint32_t channels,
                                                     uint32_t sample_rate, std::span<const TrimPause> pauses,
                                                     const CancelFlag& cancel);
// The same cut made inside the caller's buffer (handed over with std::move): the same result, without a
// second copy of a long recording. Cancelled: the buffer is dropped.
JobResult<std::vector<float>> apply_trim_cancellable(std::vector<float>&& samples, uint32_t channels,
                                                     uint32_t sample_rate, std::span<const TrimPause> pauses,
                                                     const CancelFlag& cancel);

}  // namespace corvel::audio

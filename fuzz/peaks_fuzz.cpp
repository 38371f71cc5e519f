// A peaks file ("<id>-source-peaks.json") as the waveform reads it back, and the waveform requests
// answered from what was read.
#include <array>
#include <cstdlib>

#include "corvel/audio_peaks.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace audio = corvel::audio;
  const auto pyramid = audio::parse_peaks(corvel::fuzz::text(data, size));
  if (!pyramid) return 0;
  // What was read is written back as the program writes it and reads again.
  const auto again = audio::parse_peaks(audio::peaks_json(*pyramid));
  if (!again || again->base != pyramid->base || again->levels.size() != pyramid->levels.size()) std::abort();
  // start, end, duration in seconds: the first second, a minute of an hour, the whole hour. Every
  // bucket has its pair; a pyramid without levels (an empty recording) has none.
  const size_t values = pyramid->levels.empty() ? 0 : 128;
  for (const auto& [start, end, duration] :
       {std::array{0.0, 1.0, 1.0}, std::array{60.0, 120.0, 3600.0}, std::array{0.0, 3600.0, 3600.0}}) {
    if (audio::peaks_for_range(*pyramid, 64, 48000, start, end, duration).size() != values) std::abort();
  }
  return 0;
}

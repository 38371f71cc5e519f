// Waveform peaks: beside every raw PCM file lies a pyramid of minimum/maximum pairs of its mono mix
// (256 samples per pair at the finest level, twice as many at each coarser one) and a small picture of
// the whole waveform. Waveform requests of any zoom read the pyramid instead of the samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/jobs.h"

namespace corvel::audio {

inline constexpr uint64_t kPeaksBase = 256;
inline constexpr uint32_t kWaveformWidth = 320;
inline constexpr uint32_t kWaveformHeight = 120;
// The most buckets one waveform request may ask for: the interface asks for 64 to 4096 (about two
// pixels each); far more would only make the answer, built whole in memory, as large as asked.
inline constexpr uint32_t kMaxPeakBuckets = 65'536;

struct PeakPyramid {
  uint64_t base = kPeaksBase;
  // Level k: [min0, max0, min1, max1, ...], each pair over base × 2^k samples; finest first.
  std::vector<std::vector<float>> levels;
  bool operator==(const PeakPyramid&) const = default;
};

// The pyramid of a mono signal; cancelled between chunks and merged groups.
JobResult<PeakPyramid> build_peak_pyramid(std::span<const float> mono, const CancelFlag& cancel);

// {"base":256,"levels":[[...],...]}: the shortest text that reads back to each 32-bit float, whole
// values with ".0", non-finite values as null.
std::string peaks_json(const PeakPyramid& pyramid);
// Reads a peaks file's text; null reads as a non-finite value. Any other fault: E_CORRUPT_FILE.
Result<PeakPyramid> parse_peaks(std::string_view text);

// The largest peaks file `build_peaks_file_cancellable` can write for a raw PCM file of `frames` frames:
// every value of the pyramid in the longest text a 32-bit float is written as. The import makes sure
// of this much room before the file is written.
uint64_t max_peaks_file_bytes(uint64_t frames);

// Writes "<stem>-peaks.json" and its picture "<stem>-peaks.jpg" into `folder` for a raw PCM file of
// `channels` channels; the peaks file's path. Files already written stay when a later step fails.
JobResult<std::filesystem::path> build_peaks_file_cancellable(const std::filesystem::path& pcm_path,
                                                              uint32_t channels,
                                                              const std::filesystem::path& folder,
                                                              std::string_view stem,
                                                              const CancelFlag& cancel);

// One minimum and one maximum per bucket over [start, end) seconds of a signal of `duration` seconds at
// `sample_rate`, from the level that gives at least one stored pair per bucket; 2 × buckets values.
std::vector<float> peaks_for_range(const PeakPyramid& pyramid, uint32_t buckets, uint32_t sample_rate,
                                   double start, double end, double duration);

// The parsed pyramids of the files asked for last, so that zooming and scrolling a waveform does not
// read and parse its peaks file again. A file is read again when its modification time or length
// changes. Safe to use from several threads.
class PeaksCache {
 public:
  explicit PeaksCache(size_t capacity) : capacity_(capacity) {}
  Result<std::shared_ptr<const PeakPyramid>> load(const std::filesystem::path& path);

 private:
  struct Entry {
    std::filesystem::path path;
    int64_t modified_ns = 0;
    uint64_t length = 0;
    std::shared_ptr<const PeakPyramid> pyramid;
  };
  std::mutex mutex_;
  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
};

// The waveform request of the interface, through the program's peaks cache. The file cannot be read
// or is damaged: E_CORRUPT_FILE; more than `kMaxPeakBuckets` buckets, or an answer this computer's
// memory cannot hold: E_INTERNAL.
Result<std::vector<float>> peaks_for_range(const std::filesystem::path& peaks_path, uint32_t buckets,
                                           uint32_t sample_rate, double start, double end, double duration);

// The 320 × 120 RGB drawing of a mono signal (one column per slice of samples).
std::vector<uint8_t> draw_waveform(std::span<const float> mono);
// Draws the mono signal and writes it as a JPEG at quality 85, created or replaced; (320, 120).
Result<std::pair<uint32_t, uint32_t>> waveform_thumbnail_mono(std::span<const float> mono,
                                                              const std::filesystem::path& path);
// The same for interleaved samples of `channels` channels (mixed to mono first).
Result<std::pair<uint32_t, uint32_t>> waveform_thumbnail(std::span<const float> samples, uint32_t channels,
                                                         const std::filesystem::path& path);

}  // namespace corvel::audio

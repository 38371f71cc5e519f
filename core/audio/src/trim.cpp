#include <algorithm>
#include <cmath>

#include "corvel/audio_pcm.h"
#include "corvel/audio_trim.h"

namespace corvel::audio {
namespace {

constexpr double kWindowSeconds = 0.05;
constexpr double kCrossfadeSeconds = 0.01;
constexpr double kKeptAtEachEnd = 0.25;
constexpr float kQuarterTurn = 1.5707964f;

int64_t round_away(double v) { return std::llround(v); }

struct CutRange {
  int64_t first;
  int64_t end;  // excluded
  auto operator<=>(const CutRange&) const = default;
};

// The frame ranges the pauses that are not kept remove, sorted; they may overlap.
std::vector<CutRange> cut_ranges(std::span<const TrimPause> pauses, uint64_t frames, uint32_t rate) {
  std::vector<CutRange> ranges;
  for (const TrimPause& p : pauses) {
    if (p.kept) continue;
    const int64_t a = round_away(p.cut_start * rate);
    const int64_t b = std::min(round_away(p.cut_end * rate), static_cast<int64_t>(frames));
    if (a < b) ranges.push_back({a, b});
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Walks the kept segments between the cuts: `segment(from, to, fade)` for each, where `fade` is the
// crossfade with what was kept before it. The number of frames kept.
template <typename Segment>
uint64_t walk_segments(const std::vector<CutRange>& ranges, uint64_t frames, uint32_t rate,
                       Segment&& segment) {
  const auto fade_limit = static_cast<uint64_t>(round_away(kCrossfadeSeconds * rate));
  uint64_t cursor = 0, kept = 0;
  bool seen = false;
  const auto visit = [&](int64_t a, int64_t b) -> bool {
    if (a < static_cast<int64_t>(cursor)) {
      cursor = std::max<int64_t>(static_cast<int64_t>(cursor), b);
      return true;
    }
    const uint64_t length = static_cast<uint64_t>(a) - cursor;
    const uint64_t fade = seen ? std::min(length, std::min(kept, fade_limit)) : 0;
    if (!segment(cursor, static_cast<uint64_t>(a), fade)) return false;
    kept += length - fade;
    cursor = static_cast<uint64_t>(b);
    seen = true;
    return true;
  };
  for (const CutRange& r : ranges) {
    if (!visit(r.first, r.end)) return kept;
  }
  visit(static_cast<int64_t>(frames), static_cast<int64_t>(frames));
  return kept;
}

}  // namespace

int silence_db(SilenceLevel level) {
  switch (level) {
    case SilenceLevel::Low:
      return -45;
    case SilenceLevel::High:
      return -25;
    case SilenceLevel::Medium:
      break;
  }
  return -35;
}

float silence_threshold(SilenceLevel level) {
  return std::pow(10.0f, static_cast<float>(silence_db(level)) / 20.0f);
}

double min_pause_seconds(TrimMinPause min_pause) {
  switch (min_pause) {
    case TrimMinPause::Half:
      return 0.5;
    case TrimMinPause::Two:
      return 2.0;
    case TrimMinPause::One:
      break;
  }
  return 1.0;
}

JobResult<std::vector<TrimPause>> detect_trim_pauses(std::span<const float> mono, uint32_t sample_rate,
                                                     TrimMinPause min_pause, SilenceLevel silence,
                                                     const CancelFlag& cancel) {
  std::vector<TrimPause> pauses;
  const double rate = sample_rate;
  const auto window = static_cast<size_t>(round_away(kWindowSeconds * rate));
  if (window == 0 || mono.size() < window) return pauses;
  const float threshold = silence_threshold(silence);
  const auto min_length = static_cast<size_t>(round_away(min_pause_seconds(min_pause) * rate));
  const int64_t credit = round_away(kCrossfadeSeconds * rate);
  const size_t windows = mono.size() / window;
  const auto divisor = static_cast<float>(window);

  const auto silent = [&](size_t k) {
    float sum = 0.0f;
    const float* w = mono.data() + k * window;
    for (size_t i = 0; i < window; ++i) sum += w[i] * w[i];
    return std::sqrt(sum / divisor) < threshold;  // a NaN level is not silent
  };

  size_t k = 0;
  while (k < windows) {
    if (is_cancelled(cancel)) return job_cancelled();
    if (!silent(k)) {
      ++k;
      continue;
    }
    const size_t run_start = k;
    ++k;
    while (k < windows) {
      if (is_cancelled(cancel)) return job_cancelled();
      if (!silent(k)) break;
      ++k;
    }
    // k is the window that ended the run (not silent), or the end; walking goes on after it.
    const size_t h = run_start * window, e = k * window;
    if (k < windows) ++k;
    if (e - h < min_length) continue;
    TrimPause pause;
    pause.start = static_cast<double>(h) / rate;
    pause.end = static_cast<double>(e) / rate;
    pause.cut_start = pause.start + kKeptAtEachEnd;
    pause.cut_end = pause.end - kKeptAtEachEnd;
    if (pause.cut_end <= pause.cut_start) continue;
    pause.id = new_uuid();
    pause.saved_seconds =
        static_cast<double>(credit + round_away(pause.cut_end * rate) - round_away(pause.cut_start * rate)) /
        rate;
    pauses.push_back(std::move(pause));
  }
  return pauses;
}

JobResult<std::vector<TrimPause>> detect_trim_pauses_cancellable(const std::filesystem::path& pcm_path,
                                                                 uint32_t channels, uint32_t sample_rate,
                                                                 TrimMinPause min_pause, SilenceLevel silence,
                                                                 const CancelFlag& cancel) {
  auto mono = read_mono_cancellable(pcm_path, channels, cancel);
  if (!mono) return std::unexpected(mono.error());
  return detect_trim_pauses(*mono, sample_rate, min_pause, silence, cancel);
}

uint32_t retained_duration_ms(uint64_t frames, uint32_t sample_rate, std::span<const TrimPause> pauses) {
  if (sample_rate == 0) return 0;
  const uint64_t kept = walk_segments(cut_ranges(pauses, frames, sample_rate), frames, sample_rate,
                                      [](uint64_t, uint64_t, uint64_t) { return true; });
  const double ms = std::round(static_cast<double>(kept) * 1000.0 / sample_rate);
  return static_cast<uint32_t>(std::min(ms, 4294967295.0));
}

JobResult<std::vector<float>> apply_trim_cancellable(std::span<const float> samples, uint32_t channels,
                                                     uint32_t sample_rate, std::span<const TrimPause> pauses,
                                                     const CancelFlag& cancel) {
  channels = std::max(channels, 1u);
  const uint64_t frames = samples.size() / channels;
  const std::vector<CutRange> ranges = cut_ranges(pauses, frames, sample_rate);
  // Sized once: the result of a long recording must not be copied while it grows.
  const uint64_t kept =
      walk_segments(ranges, frames, sample_rate, [](uint64_t, uint64_t, uint64_t) { return true; });
  std::vector<float> out;
  out.reserve(kept * channels);

  bool cancelled = false;
  const auto append = [&](uint64_t from, uint64_t to, uint64_t fade) {
    if (is_cancelled(cancel)) return !(cancelled = true);
    // The old tail fades out while the new segment fades in (equal power: cos² + sin² = 1).
    const uint64_t out_frames = out.size() / channels;
    const auto steps = static_cast<float>(std::max<uint64_t>(fade > 0 ? fade - 1 : 0, 1));
    for (uint64_t i = 0; i < fade; ++i) {
      const float theta = static_cast<float>(i) * kQuarterTurn / steps;
      const float fade_out = std::cos(theta), fade_in = std::sin(theta);
      float* old_frame = out.data() + (out_frames - fade + i) * channels;
      const float* new_frame = samples.data() + (from + i) * channels;
      for (uint32_t c = 0; c < channels; ++c) old_frame[c] = fade_out * old_frame[c] + fade_in * new_frame[c];
    }
    const size_t first = (from + fade) * channels, last = to * channels;
    for (size_t at = first; at < last; at += kCancelBlock) {
      if (is_cancelled(cancel)) return !(cancelled = true);
      const size_t block_end = std::min(last, at + kCancelBlock);
      out.insert(out.end(), samples.begin() + static_cast<ptrdiff_t>(at),
                 samples.begin() + static_cast<ptrdiff_t>(block_end));
    }
    return true;
  };
  walk_segments(ranges, frames, sample_rate, append);
  if (cancelled) return job_cancelled();
  return out;
}

}  // namespace corvel::audio

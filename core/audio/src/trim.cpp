#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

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

// The joint of two kept parts: the last `fade` frames of the result (from `tail` on) fade out while the
// first `fade` frames of the next part (from `next` on) fade in, with equal power (cos² + sin² = 1).
void crossfade(float* tail, const float* next, uint64_t fade, uint32_t channels) {
  const auto steps = static_cast<float>(std::max<uint64_t>(fade > 0 ? fade - 1 : 0, 1));
  for (uint64_t i = 0; i < fade; ++i) {
    const float theta = static_cast<float>(i) * kQuarterTurn / steps;
    const float fade_out = std::cos(theta), fade_in = std::sin(theta);
    float* old_frame = tail + i * channels;
    const float* new_frame = next + i * channels;
    for (uint32_t c = 0; c < channels; ++c) old_frame[c] = fade_out * old_frame[c] + fade_in * new_frame[c];
  }
}

// Windows whose levels are worked out together: a block of mono samples small enough to stay in the
// processor's cache while it is summed.
constexpr size_t kWindowsPerBlock = 32;

// Whether each window of `window` samples in `mono` (whole windows only) is silent: its squares summed
// in order in 32-bit floats, divided by the window length and square-rooted, strictly below the
// threshold (a NaN level is not silent). Eight windows are summed side by side, each still in its own
// order, so their additions overlap in the processor instead of waiting on each other.
void mark_silent(std::span<const float> mono, size_t window, float threshold, std::span<bool> silent) {
  constexpr size_t kLanes = 8;
  const auto divisor = static_cast<float>(window);
  const size_t windows = mono.size() / window;
  const float* m = mono.data();
  size_t k = 0;
  for (; k + kLanes <= windows; k += kLanes) {
    float sum[kLanes] = {};
    const float* w = m + k * window;
    for (size_t i = 0; i < window; ++i) {
      for (size_t lane = 0; lane < kLanes; ++lane) {
        const float v = w[lane * window + i];
        sum[lane] += v * v;
      }
    }
    for (size_t lane = 0; lane < kLanes; ++lane)
      silent[k + lane] = std::sqrt(sum[lane] / divisor) < threshold;
  }
  for (; k < windows; ++k) {
    float sum = 0.0f;
    const float* w = m + k * window;
    for (size_t i = 0; i < window; ++i) sum += w[i] * w[i];
    silent[k] = std::sqrt(sum / divisor) < threshold;
  }
}

// The walk over the windows of a mono signal, fed in order a block of whole windows at a time: a run of
// silent windows ends at the first window that is not silent (or at the end of the last complete
// window) and becomes a pause when it is long enough.
class PauseWalk {
 public:
  PauseWalk(uint32_t sample_rate, TrimMinPause min_pause, SilenceLevel silence)
      : rate_(sample_rate),
        window_(static_cast<size_t>(round_away(kWindowSeconds * sample_rate))),
        threshold_(silence_threshold(silence)),
        min_length_(static_cast<size_t>(round_away(min_pause_seconds(min_pause) * sample_rate))),
        credit_(round_away(kCrossfadeSeconds * sample_rate)) {}

  // Samples per window; 0 for a rate too low to have windows.
  size_t window_length() const { return window_; }

  // The complete windows of `mono`, after those walked before (a caller feeding blocks hands over whole
  // windows). False once cancelled: the cancel flag is looked at before each window.
  bool walk(std::span<const float> mono, const CancelFlag& cancel) {
    if (window_ == 0) return true;
    const size_t windows = mono.size() / window_;
    std::array<bool, kWindowsPerBlock> silent{};
    for (size_t k = 0; k < windows; k += kWindowsPerBlock) {
      const size_t count = std::min(kWindowsPerBlock, windows - k);
      mark_silent(mono.subspan(k * window_, count * window_), window_, threshold_, silent);
      for (size_t i = 0; i < count; ++i) {
        if (is_cancelled(cancel)) return false;
        step(silent[i]);
      }
    }
    return true;
  }

  std::vector<TrimPause> finish() {
    if (run_start_) close_run(next_);
    return std::move(pauses_);
  }

 private:
  void step(bool silent) {
    if (silent && !run_start_) run_start_ = next_;
    if (!silent && run_start_) close_run(next_);
    ++next_;
  }

  // The run from window *run_start_ up to window `end` (excluded).
  void close_run(size_t end) {
    const size_t h = *run_start_ * window_, e = end * window_;
    run_start_.reset();
    if (e - h < min_length_) return;
    const double rate = rate_;
    TrimPause pause;
    pause.start = static_cast<double>(h) / rate;
    pause.end = static_cast<double>(e) / rate;
    pause.cut_start = pause.start + kKeptAtEachEnd;
    pause.cut_end = pause.end - kKeptAtEachEnd;
    if (pause.cut_end <= pause.cut_start) return;
    pause.id = new_uuid();
    pause.saved_seconds =
        static_cast<double>(credit_ + round_away(pause.cut_end * rate) - round_away(pause.cut_start * rate)) /
        rate;
    pauses_.push_back(std::move(pause));
  }

  uint32_t rate_;
  size_t window_;
  float threshold_;
  size_t min_length_;
  int64_t credit_;
  size_t next_ = 0;  // the next window to walk
  std::optional<size_t> run_start_;
  std::vector<TrimPause> pauses_;
};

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
  PauseWalk walk(sample_rate, min_pause, silence);
  if (!walk.walk(mono, cancel)) return job_cancelled();
  return walk.finish();
}

JobResult<std::vector<TrimPause>> detect_trim_pauses_cancellable(const std::filesystem::path& pcm_path,
                                                                 uint32_t channels, uint32_t sample_rate,
                                                                 TrimMinPause min_pause, SilenceLevel silence,
                                                                 const CancelFlag& cancel) {
  // The file is walked block by block as it is read: an hour of stereo is never held for it, and the
  // samples are still mixed and summed exactly as over the whole mono signal.
  PauseWalk walk(sample_rate, min_pause, silence);
  auto blocks =
      MonoBlocks::open(pcm_path, channels, kWindowsPerBlock * std::max<size_t>(walk.window_length(), 1));
  if (!blocks) return std::unexpected(blocks.error());
  for (;;) {
    auto block = blocks->next(cancel);
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    // Every block but the last is whole windows; an incomplete last window is never examined.
    if (!walk.walk(*block, cancel)) return job_cancelled();
  }
  return walk.finish();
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
    crossfade(out.data() + (out.size() / channels - fade) * channels, samples.data() + from * channels, fade,
              channels);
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

JobResult<std::vector<float>> apply_trim_cancellable(std::vector<float>&& samples, uint32_t channels,
                                                     uint32_t sample_rate, std::span<const TrimPause> pauses,
                                                     const CancelFlag& cancel) {
  std::vector<float> buffer = std::move(samples);
  channels = std::max(channels, 1u);
  const uint64_t frames = buffer.size() / channels;
  float* data = buffer.data();
  // What is kept never lies after where it came from, so each kept part moves towards the start, block
  // by block from its front, and the fade reads input frames that nothing has overwritten yet.
  size_t written = 0;  // samples of the result, at the front of the buffer
  bool cancelled = false;
  const auto append = [&](uint64_t from, uint64_t to, uint64_t fade) {
    if (is_cancelled(cancel)) return !(cancelled = true);
    crossfade(data + written - fade * channels, data + from * channels, fade, channels);
    const size_t first = (from + fade) * channels, last = to * channels;
    for (size_t at = first; at < last; at += kCancelBlock) {
      if (is_cancelled(cancel)) return !(cancelled = true);
      const size_t count = std::min(last, at + kCancelBlock) - at;
      if (written != at) std::memmove(data + written, data + at, count * sizeof(float));
      written += count;
    }
    return true;
  };
  walk_segments(cut_ranges(pauses, frames, sample_rate), frames, sample_rate, append);
  if (cancelled) return job_cancelled();
  buffer.resize(written);
  return buffer;
}

}  // namespace corvel::audio

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "corvel/audio_pcm.h"
#include "corvel/audio_peaks.h"
#include "corvel/image.h"
#include "image_fs.h"

namespace corvel::audio {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr size_t kMergeCancelGroups = 16384;
// A two-hour 96 kHz recording's peaks file is about 130 MB; anything far larger is not ours.
constexpr uint64_t kMaxPeaksFileBytes = 1ull << 30;
// Peaks files are two arrays deep; unknown keys may hold a little more, never this much.
constexpr int kMaxDepth = 64;
constexpr uint8_t kPictureQuality = 85;
// The longest text `append_float` writes: a float whose shortest form is a 13-digit whole number, with
// its sign and ".0" ("-1000000061440.0"). No other float is written longer.
constexpr uint64_t kLongestValueText = 16;
constexpr size_t kCacheCapacity = 4;

// NaN never wins either comparison, so it is ignored (minNum / maxNum) as long as the accumulator
// itself starts as an infinity.
inline float min_num(float acc, float v) { return v < acc ? v : acc; }
inline float max_num(float acc, float v) { return v > acc ? v : acc; }

void append_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Reads a peaks file event by event: no document tree is built for a file of millions of numbers.
// The object form {"base":..,"levels":..} and the two-element form [base, levels] are accepted.
class PeaksReader {
 public:
  using Json = nlohmann::json;

  // Written for a non-finite value: read as one (answered as 0.0, like the infinities).
  bool null() { return scalar(kNaN); }
  bool boolean(bool) { return ignorable(); }
  bool string(std::string&) { return ignorable(); }
  bool binary(Json::binary_t&) { return false; }
  bool number_unsigned(uint64_t v) {
    if (depth_ == 1 && !in_ignored() && slot_at_depth_one() == Slot::Base) {
      base_ = v;
      have_base_ = true;
      return true;
    }
    return scalar(static_cast<float>(v));
  }
  bool number_integer(int64_t v) { return !at_base() && scalar(static_cast<float>(v)); }
  bool number_float(double v, const std::string& text) {
    if (at_base()) return false;
    float f = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (ec != std::errc() || end != text.data() + text.size()) f = static_cast<float>(v);
    return scalar(f);
  }
  bool start_object(size_t) {
    if (depth_ == 0) {
      object_root_ = true;
      return open();
    }
    if (!ignorable()) return false;
    ++ignored_;
    return open();
  }
  bool key(std::string& name) {
    if (depth_ != 1 || ignored_ > 0) return true;
    if (!keys_.insert(name).second) return false;  // a key given twice
    slot_ = name == "base" ? Slot::Base : name == "levels" ? Slot::Levels : Slot::Ignore;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) {
    if (depth_ == 0) return open();  // the two-element form
    if (ignored_ == 0 && depth_ == 1) {
      const Slot slot = slot_at_depth_one();
      if (slot == Slot::Levels) {
        if (have_levels_) return false;
        have_levels_ = true;
        return open();
      }
      if (slot != Slot::Ignore) return false;
      ++ignored_;
      return open();
    }
    if (ignored_ == 0 && depth_ == 2) {
      pyramid_.levels.emplace_back();
      return open();
    }
    if (ignored_ == 0) return false;
    ++ignored_;
    return open();
  }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The pyramid once the whole text was read; none when a required part is missing.
  std::optional<PeakPyramid> finish() {
    if (!have_base_ || !have_levels_ || base_ == 0) return std::nullopt;
    if (!object_root_ && tuple_index_ != 2) return std::nullopt;
    pyramid_.base = base_;
    return std::move(pyramid_);
  }

 private:
  enum class Slot { Base, Levels, Ignore, Invalid };

  bool open() {
    ++depth_;
    return depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    if (ignored_ > 0) --ignored_;
    return true;
  }
  bool in_ignored() const { return ignored_ > 0; }
  // The role of the value that starts at depth one: by the last key, or by position.
  Slot slot_at_depth_one() {
    if (object_root_) return slot_;
    const size_t index = tuple_index_++;
    return index == 0 ? Slot::Base : index == 1 ? Slot::Levels : Slot::Invalid;
  }
  bool at_base() {
    if (depth_ != 1 || in_ignored()) return false;
    // Peek without consuming the position: a number at depth one in the two-element form is the base.
    if (object_root_) return slot_ == Slot::Base;
    return tuple_index_ == 0;
  }
  // A value that is only allowed where it is ignored.
  bool ignorable() {
    if (in_ignored()) return true;
    return depth_ == 1 && object_root_ && slot_ == Slot::Ignore;
  }
  bool scalar(float v) {
    if (in_ignored()) return true;
    if (depth_ == 3) {
      pyramid_.levels.back().push_back(v);
      return true;
    }
    return depth_ == 1 && object_root_ && slot_ == Slot::Ignore;
  }

  PeakPyramid pyramid_;
  std::set<std::string> keys_;
  uint64_t base_ = 0;
  int depth_ = 0;
  int ignored_ = 0;
  size_t tuple_index_ = 0;
  Slot slot_ = Slot::Ignore;
  bool object_root_ = false;
  bool have_base_ = false;
  bool have_levels_ = false;
};

std::unexpected<AppError> corrupt() { return fail(AppError::make(ErrorCode::CorruptFile)); }

// Level 0 of the pyramid, built from the mono signal as it arrives: one pair per 256 samples, the cancel
// flag checked before each of them.
class FinestLevel {
 public:
  explicit FinestLevel(uint64_t expected_samples) {
    level_.reserve(static_cast<size_t>((expected_samples + kPeaksBase - 1) / kPeaksBase * 2));
  }
  JobResult<> add(std::span<const float> mono, const CancelFlag& cancel) {
    for (size_t at = 0; at < mono.size();) {
      if (filled_ == 0 && is_cancelled(cancel)) return job_cancelled();
      const size_t end = std::min(mono.size(), at + static_cast<size_t>(kPeaksBase - filled_));
      for (size_t i = at; i < end; ++i) {
        lo_ = min_num(lo_, mono[i]);
        hi_ = max_num(hi_, mono[i]);
      }
      filled_ += end - at;
      at = end;
      if (filled_ == kPeaksBase) close_pair();
    }
    return {};
  }
  // The level, with the shorter last pair when the samples ended inside one.
  std::vector<float> finish() {
    if (filled_ > 0) close_pair();
    return std::move(level_);
  }

 private:
  void close_pair() {
    level_.push_back(lo_);
    level_.push_back(hi_);
    lo_ = kInf;
    hi_ = -kInf;
    filled_ = 0;
  }
  std::vector<float> level_;
  float lo_ = kInf, hi_ = -kInf;
  uint64_t filled_ = 0;
};

// The highest sample of each column of the picture, gathered as the signal arrives. The slice a column
// covers depends on the whole length, which is known before the first sample.
class WaveColumns {
 public:
  explicit WaveColumns(uint64_t samples) : per_column_(std::max<uint64_t>(1, samples / kWaveformWidth)) {
    peaks_.fill(-kInf);
  }
  void add(std::span<const float> mono) {
    for (size_t i = 0; i < mono.size();) {
      const uint64_t column = seen_ / per_column_;
      if (column >= kWaveformWidth) {  // beyond the last column: not drawn
        seen_ += mono.size() - i;
        return;
      }
      const size_t end = std::min(mono.size(), i + static_cast<size_t>(per_column_ - seen_ % per_column_));
      float& peak = peaks_[column];
      for (size_t k = i; k < end; ++k) peak = max_num(peak, mono[k]);
      seen_ += end - i;
      i = end;
    }
  }
  uint64_t seen() const { return seen_; }
  // Columns past the last sample stay background.
  uint32_t drawn() const {
    return static_cast<uint32_t>(std::min<uint64_t>(kWaveformWidth, (seen_ + per_column_ - 1) / per_column_));
  }
  float peak(uint32_t column) const { return peaks_[column]; }

 private:
  uint64_t per_column_;
  uint64_t seen_ = 0;
  std::array<float, kWaveformWidth> peaks_{};
};

std::vector<uint8_t> draw_columns(const WaveColumns& columns) {
  constexpr uint8_t kBackground[3] = {25, 28, 32};
  constexpr uint8_t kWave[3] = {243, 156, 68};
  constexpr float kMiddle = kWaveformHeight / 2;
  std::vector<uint8_t> rgb(size_t{kWaveformWidth} * kWaveformHeight * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) std::copy_n(kBackground, 3, &rgb[i]);
  for (uint32_t x = 0; x < columns.drawn(); ++x) {
    // The magnitude of the highest sample, not the largest magnitude.
    const float h = std::fabs(columns.peak(x)) * kMiddle;
    const auto top = static_cast<uint32_t>(std::max(kMiddle - h, 0.0f));
    const auto bottom = static_cast<uint32_t>(std::min(kMiddle + h, float{kWaveformHeight - 1}));
    for (uint32_t y = top; y <= bottom; ++y) {
      std::copy_n(kWave, 3, &rgb[(size_t{y} * kWaveformWidth + x) * 3]);
    }
  }
  return rgb;
}

Result<std::pair<uint32_t, uint32_t>> write_waveform_picture(const WaveColumns& columns,
                                                             const std::filesystem::path& path) {
  const std::vector<uint8_t> rgb = draw_columns(columns);
  UniqueFd file(image::fs::ops().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!file) return fail(AppError::make(ErrorCode::WriteDenied));
  if (!image::encode_jpeg_file(std::move(file), path, rgb, kWaveformWidth, kWaveformHeight,
                               kPictureQuality)) {
    return fail(AppError::make(ErrorCode::EncodeFailed));
  }
  return std::pair{kWaveformWidth, kWaveformHeight};
}

// Levels above the finest: pairs merged two by two until one is left.
JobResult<PeakPyramid> merge_levels(std::vector<float> finest, const CancelFlag& cancel) {
  PeakPyramid pyramid;
  pyramid.levels.push_back(std::move(finest));
  while (pyramid.levels.back().size() > 2) {
    if (is_cancelled(cancel)) return job_cancelled();
    const std::vector<float>& finer = pyramid.levels.back();
    const size_t pairs = finer.size() / 2;
    std::vector<float> next;
    next.reserve((pairs + 1) / 2 * 2);
    for (size_t group = 0; group * 2 < pairs; ++group) {
      if (group % kMergeCancelGroups == 0 && is_cancelled(cancel)) return job_cancelled();
      const size_t p = group * 2;
      if (p + 1 < pairs) {
        next.push_back(min_num(min_num(kInf, finer[2 * p]), finer[2 * p + 2]));
        next.push_back(max_num(max_num(-kInf, finer[2 * p + 1]), finer[2 * p + 3]));
      } else {
        next.push_back(finer[2 * p]);
        next.push_back(finer[2 * p + 1]);
      }
    }
    pyramid.levels.push_back(std::move(next));
  }
  return pyramid;
}

}  // namespace

JobResult<PeakPyramid> build_peak_pyramid(std::span<const float> mono, const CancelFlag& cancel) {
  FinestLevel finest(mono.size());
  if (auto added = finest.add(mono, cancel); !added) return std::unexpected(added.error());
  return merge_levels(finest.finish(), cancel);
}

std::string peaks_json(const PeakPyramid& pyramid) {
  std::string out;
  size_t values = 0;
  for (const auto& level : pyramid.levels) values += level.size();
  out.reserve(32 + values * 12);
  out += "{\"base\":";
  out += std::to_string(pyramid.base);
  out += ",\"levels\":[";
  for (size_t k = 0; k < pyramid.levels.size(); ++k) {
    if (k > 0) out += ',';
    out += '[';
    const auto& level = pyramid.levels[k];
    for (size_t i = 0; i < level.size(); ++i) {
      if (i > 0) out += ',';
      append_float(out, level[i]);
    }
    out += ']';
  }
  out += "]}";
  return out;
}

Result<PeakPyramid> parse_peaks(std::string_view text) {
  PeaksReader reader;
  bool read = false;
  try {
    read = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                     /*strict=*/true);
  } catch (const std::bad_alloc&) {
    return corrupt();
  } catch (const nlohmann::json::exception&) {
    return corrupt();
  }
  if (!read) return corrupt();
  auto pyramid = reader.finish();
  if (!pyramid) return corrupt();
  return std::move(*pyramid);
}

uint64_t max_peaks_file_bytes(uint64_t frames) {
  // The layout of `peaks_json`: {"base":256,"levels":[[v,v,...],[...]]}, the levels as `merge_levels`
  // makes them (one pair per 256 frames at the finest, then pairs merged two by two down to one).
  uint64_t bytes = std::string_view(R"({"base":)").size() + std::to_string(kPeaksBase).size() +
                   std::string_view(R"(,"levels":[)").size() + std::string_view("]}").size();
  uint64_t pairs = frames / kPeaksBase + (frames % kPeaksBase != 0);
  for (bool first = true;; first = false) {
    const uint64_t values = 2 * pairs;
    bytes += (first ? 0 : 1) + 2 + values * kLongestValueText + (values > 0 ? values - 1 : 0);
    if (pairs <= 1) return bytes;
    pairs = pairs / 2 + pairs % 2;
  }
}

JobResult<std::filesystem::path> build_peaks_file_cancellable(const std::filesystem::path& pcm_path,
                                                              uint32_t channels,
                                                              const std::filesystem::path& folder,
                                                              std::string_view stem,
                                                              const CancelFlag& cancel) {
  // One pass over the file, block by block: the pairs and the picture's columns are gathered as the
  // mono mix goes by, so the whole mix is never held.
  auto blocks = MonoBlocks::open(pcm_path, channels, kCancelBlock);
  if (!blocks) return std::unexpected(blocks.error());
  const uint64_t expected = blocks->frames_hint();
  FinestLevel finest(expected);
  WaveColumns columns(expected);
  for (;;) {
    auto block = blocks->next(cancel);
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    if (auto added = finest.add(*block, cancel); !added) return std::unexpected(added.error());
    columns.add(*block);
  }
  std::optional<std::vector<float>> whole_mix;
  if (columns.seen() != expected) {
    // The file's length changed while it was read: the columns were cut for the wrong length, so the
    // picture is drawn from a reading of the whole mix, as it is now.
    auto mixed = read_mono_cancellable(pcm_path, channels, cancel);
    if (!mixed) return std::unexpected(mixed.error());
    whole_mix = std::move(*mixed);
    finest = FinestLevel(whole_mix->size());
    if (auto added = finest.add(*whole_mix, cancel); !added) return std::unexpected(added.error());
  }
  auto pyramid = merge_levels(finest.finish(), cancel);
  if (!pyramid) return std::unexpected(pyramid.error());

  const std::filesystem::path peaks_path = folder / (std::string(stem) + "-peaks.json");
  if (is_cancelled(cancel)) return job_cancelled();
  std::string text;
  try {
    text = peaks_json(*pyramid);
  } catch (const std::bad_alloc&) {
    return job_failed(AppError::internal("peaks"));
  }
  pyramid = PeakPyramid{};
  if (is_cancelled(cancel)) return job_cancelled();
  {
    UniqueFd file(image::fs::ops().open(peaks_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!file) return job_failed(AppError::make(ErrorCode::WriteDenied));
    image::fs::BufferedWriter out(std::move(file));
    if (out.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) || out.flush() ||
        out.release().close() != 0) {
      return job_failed(AppError::make(ErrorCode::WriteDenied));
    }
  }
  if (is_cancelled(cancel)) return job_cancelled();

  std::filesystem::path picture = peaks_path;
  picture.replace_extension("jpg");
  const auto drawn =
      whole_mix ? waveform_thumbnail_mono(*whole_mix, picture) : write_waveform_picture(columns, picture);
  if (!drawn) return job_failed(drawn.error());
  if (is_cancelled(cancel)) return job_cancelled();
  return peaks_path;
}

std::vector<float> peaks_for_range(const PeakPyramid& pyramid, uint32_t buckets, uint32_t sample_rate,
                                   double start, double end, double duration) {
  const double from = std::clamp(start, 0.0, std::max(duration, 0.0));
  const double to = std::clamp(end, from, std::max(duration, from));
  if (buckets == 0 || pyramid.levels.empty() || pyramid.base == 0) return {};

  const auto s = static_cast<uint64_t>(std::llround(from * sample_rate));
  const auto e = static_cast<uint64_t>(std::llround(to * sample_rate));
  const uint64_t span = e > s ? e - s : 0;
  const double per_bucket = static_cast<double>(std::max<uint64_t>(span, 1)) / buckets / pyramid.base;
  auto level = static_cast<size_t>(std::floor(std::log2(std::max(1.0, per_bucket))));
  level = std::min(level, pyramid.levels.size() - 1);
  uint64_t per_pair = pyramid.base;
  for (size_t k = 0; k < level; ++k) {
    if (per_pair > std::numeric_limits<uint64_t>::max() / 2) {
      per_pair = std::numeric_limits<uint64_t>::max();
      break;
    }
    per_pair *= 2;
  }
  const std::vector<float>& values = pyramid.levels[level];

  std::vector<float> out;
  out.reserve(size_t{buckets} * 2);
  using Wide = unsigned __int128;
  for (uint64_t i = 0; i < buckets; ++i) {
    const uint64_t a = s + static_cast<uint64_t>(Wide{i} * span / buckets);
    if (a >= e) {
      out.push_back(0.0f);
      out.push_back(0.0f);
      continue;
    }
    const Wide scaled = Wide{i + 1} * span;
    const uint64_t b = s + static_cast<uint64_t>((scaled + buckets - 1) / buckets);
    const uint64_t first = std::min<uint64_t>(2 * (a / per_pair), values.size());
    const uint64_t last = std::min<uint64_t>(2 * (b / per_pair + (b % per_pair != 0)), values.size());
    float lo = kInf, hi = -kInf;
    for (uint64_t k = first; k < last; k += 2) {
      lo = min_num(lo, values[k]);
      if (k + 1 < last) hi = max_num(hi, values[k + 1]);
    }
    out.push_back(std::isfinite(lo) ? lo : 0.0f);
    out.push_back(std::isfinite(hi) ? hi : 0.0f);
  }
  return out;
}

Result<std::shared_ptr<const PeakPyramid>> PeaksCache::load(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return corrupt();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return corrupt();
  const auto length = static_cast<uint64_t>(st.st_size);
  const int64_t modified = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path == path && it->modified_ns == modified && it->length == length) {
        entries_.splice(entries_.begin(), entries_, it);
        return it->pyramid;
      }
    }
  }
  if (length > kMaxPeaksFileBytes) return corrupt();
  std::string text;
  try {
    text.resize(length);
  } catch (const std::bad_alloc&) {
    return corrupt();
  }
  // Never past the length the file had when it was looked at.
  const auto filled = file_io::read_up_to(file.get(), text);
  if (!filled) return corrupt();
  text.resize(*filled);
  file.close();
  auto parsed = parse_peaks(text);
  if (!parsed) return fail(parsed.error());
  text = {};
  auto pyramid = std::make_shared<const PeakPyramid>(std::move(*parsed));

  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  entries_.push_front(Entry{path, modified, length, pyramid});
  while (entries_.size() > capacity_) entries_.pop_back();
  return pyramid;
}

Result<std::vector<float>> peaks_for_range(const std::filesystem::path& peaks_path, uint32_t buckets,
                                           uint32_t sample_rate, double start, double end, double duration) {
  if (buckets > kMaxPeakBuckets) return fail(AppError::internal("buckets"));
  static PeaksCache cache(kCacheCapacity);
  auto pyramid = cache.load(peaks_path);
  if (!pyramid) return fail(pyramid.error());
  try {
    return peaks_for_range(**pyramid, buckets, sample_rate, start, end, duration);
  } catch (const std::bad_alloc&) {
    return fail(AppError::internal("peaks"));
  }
}

std::vector<uint8_t> draw_waveform(std::span<const float> mono) {
  WaveColumns columns(mono.size());
  columns.add(mono);
  return draw_columns(columns);
}

Result<std::pair<uint32_t, uint32_t>> waveform_thumbnail_mono(std::span<const float> mono,
                                                              const std::filesystem::path& path) {
  WaveColumns columns(mono.size());
  columns.add(mono);
  return write_waveform_picture(columns, path);
}

Result<std::pair<uint32_t, uint32_t>> waveform_thumbnail(std::span<const float> samples, uint32_t channels,
                                                         const std::filesystem::path& path) {
  // Mixed a block at a time: an export's samples are never held twice.
  channels = std::max(channels, 1u);
  const size_t frames = samples.size() / channels;
  WaveColumns columns(frames);
  for (size_t at = 0; at < frames; at += kCancelBlock) {
    const size_t count = std::min(kCancelBlock, frames - at);
    columns.add(mono_mix(samples.subspan(at * channels, count * channels), channels));
  }
  return write_waveform_picture(columns, path);
}

}  // namespace corvel::audio

#include "corvel/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "corvel/row_bands.h"

namespace corvel::resample {
namespace {

// Weights are fixed-point with this many fraction bits. 255 times the largest sum of absolute Lanczos-3
// weights (about 1.6 after normalisation) stays far inside a 32-bit accumulator.
constexpr int kPrecision = 20;
constexpr int32_t kOne = 1 << kPrecision;
constexpr int32_t kHalf = 1 << (kPrecision - 1);
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) {
  if (x <= -kSupport || x >= kSupport) return 0.0;
  return sinc(x) * sinc(x / kSupport);
}

// The taps of one axis: output sample i reads `count[i]` source samples from `first[i]` on, weighted by
// weights[i * taps ...].
struct Axis {
  uint32_t taps = 0;
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<int32_t> weights;
};

Axis plan_axis(uint32_t in_size, uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;
  Axis axis;
  axis.taps = static_cast<uint32_t>(std::ceil(support)) * 2 + 1;
  axis.first.resize(out_size);
  axis.count.resize(out_size);
  axis.weights.assign(static_cast<size_t>(out_size) * axis.taps, 0);
  std::vector<double> w(axis.taps);
  for (uint32_t i = 0; i < out_size; ++i) {
    // Sample centres sit at half-pixel positions on both grids.
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<int64_t>(std::max(std::floor(center - support + 0.5), 0.0));
    const auto hi = std::min(static_cast<int64_t>(std::floor(center + support + 0.5)), int64_t{in_size});
    const auto n = static_cast<uint32_t>(std::clamp<int64_t>(hi - lo, 1, axis.taps));
    double sum = 0.0;
    for (uint32_t t = 0; t < n; ++t) {
      w[t] = lanczos3((static_cast<double>(lo + t) - center + 0.5) / filter_scale);
      sum += w[t];
    }
    int32_t* out = &axis.weights[static_cast<size_t>(i) * axis.taps];
    int64_t total = 0;
    uint32_t peak = 0;
    for (uint32_t t = 0; t < n; ++t) {
      out[t] = static_cast<int32_t>(std::lround(w[t] / sum * kOne));
      total += out[t];
      if (out[t] > out[peak]) peak = t;
    }
    // The rounded weights must sum to exactly one, so a flat area stays exactly flat.
    out[peak] += static_cast<int32_t>(kOne - total);
    axis.first[i] = static_cast<uint32_t>(lo);
    axis.count[i] = n;
  }
  return axis;
}

uint8_t to_byte(int32_t acc) { return static_cast<uint8_t>(std::clamp(acc >> kPrecision, 0, 255)); }

// One source row resized across: out_w pixels of C samples.
template <uint32_t C>
void horizontal_row(const uint8_t* row, const Axis& axis, uint8_t* out) {
  const auto out_w = static_cast<uint32_t>(axis.first.size());
  for (uint32_t x = 0; x < out_w; ++x) {
    const int32_t* k = &axis.weights[static_cast<size_t>(x) * axis.taps];
    const uint8_t* p = row + static_cast<size_t>(axis.first[x]) * C;
    int32_t acc[C];
    for (uint32_t c = 0; c < C; ++c) acc[c] = kHalf;
    for (uint32_t t = 0; t < axis.count[x]; ++t) {
      for (uint32_t c = 0; c < C; ++c) acc[c] += p[t * C + c] * k[t];
    }
    for (uint32_t c = 0; c < C; ++c) out[x * C + c] = to_byte(acc[c]);
  }
}

using RowFn = void (*)(const uint8_t*, const Axis&, uint8_t*);

RowFn horizontal_for(uint32_t channels) {
  switch (channels) {
    case 1:
      return horizontal_row<1>;
    case 2:
      return horizontal_row<2>;
    case 3:
      return horizontal_row<3>;
    default:
      return horizontal_row<4>;
  }
}

// One output row down the columns from `count` rows of row_len samples; rows(t) is the t-th of them.
template <typename Rows>
void vertical_row(Rows rows, uint32_t count, const int32_t* k, std::span<int32_t> acc, uint8_t* out) {
  std::fill(acc.begin(), acc.end(), kHalf);
  for (uint32_t t = 0; t < count; ++t) {
    const uint8_t* row = rows(t);
    const int32_t weight = k[t];
    for (size_t i = 0; i < acc.size(); ++i) acc[i] += row[i] * weight;
  }
  for (size_t i = 0; i < acc.size(); ++i) out[i] = to_byte(acc[i]);
}

// Bands of at least this many output bytes are worth handing to another thread.
size_t min_band_rows(size_t row_len) {
  return std::max<size_t>(1, (size_t{64} << 10) / std::max<size_t>(row_len, 1));
}

}  // namespace

// The taps of both axes; an unchanged axis has none (its taps would only copy).
struct Lanczos3Plan::Impl {
  uint32_t width, height, channels, new_width, new_height;
  std::optional<Axis> across, down;
};

namespace {

// Resizes rows that fetch(y, scratch) hands out: a pointer to source row y, either into the caller's
// pixels (`direct`) or into `scratch` (width * channels bytes) after writing it there. Makes output rows
// [first, first + count) into `out`.
// Width first, then height. Output rows are split into bands over the row workers. A band resizes across
// only the source rows its output rows read, into a ring of as many rows as the vertical taps, so no
// full-size intermediate image exists; every output sample still gets exactly the same sums as in one
// pass over the whole image.
template <typename Fetch>
void resize(const Lanczos3Plan::Impl& plan, const Fetch& fetch, bool direct, size_t first, size_t count,
            uint8_t* out) {
  const size_t in_len = static_cast<size_t>(plan.width) * plan.channels;
  const size_t row_len = static_cast<size_t>(plan.new_width) * plan.channels;
  const size_t min_rows = min_band_rows(std::max(in_len, row_len));
  const std::optional<Axis>& across = plan.across;
  const RowFn resize_row = horizontal_for(plan.channels);
  if (!plan.down) {
    row_bands::for_each_band(count, min_rows, [&](size_t begin, size_t end) {
      std::vector<uint8_t> scratch(direct ? 0 : in_len);
      for (size_t y = first + begin; y < first + end; ++y) {
        const uint8_t* row = fetch(y, scratch.data());
        uint8_t* dest = out + (y - first) * row_len;
        if (across) {
          resize_row(row, *across, dest);
        } else {
          std::copy_n(row, in_len, dest);
        }
      }
    });
    return;
  }
  const Axis& down = *plan.down;
  if (!across && direct) {
    row_bands::for_each_band(count, min_rows, [&](size_t begin, size_t end) {
      std::vector<int32_t> acc(row_len);
      for (size_t y = first + begin; y < first + end; ++y) {
        const auto rows = [&](uint32_t t) { return fetch(size_t{down.first[y]} + t, nullptr); };
        vertical_row(rows, down.count[y], &down.weights[y * down.taps], acc, out + (y - first) * row_len);
      }
    });
    return;
  }
  row_bands::for_each_band(count, min_rows, [&](size_t begin, size_t end) {
    std::vector<int32_t> acc(row_len);
    std::vector<uint8_t> scratch(direct ? 0 : in_len);
    std::vector<uint8_t> ring(row_len * down.taps);
    const auto slot = [&](size_t source_row) { return ring.data() + (source_row % down.taps) * row_len; };
    size_t next = 0;  // the first source row not yet in the ring
    for (size_t y = first + begin; y < first + end; ++y) {
      const size_t lo = down.first[y];
      const size_t hi = lo + down.count[y];
      for (next = std::max(next, lo); next < hi; ++next) {
        const uint8_t* row = fetch(next, scratch.data());
        if (across) {
          resize_row(row, *across, slot(next));
        } else {
          std::copy_n(row, in_len, slot(next));
        }
      }
      const auto rows = [&](uint32_t t) { return slot(lo + t); };
      vertical_row(rows, down.count[y], &down.weights[y * down.taps], acc, out + (y - first) * row_len);
    }
  });
}

std::optional<std::string> refuse_sizes(uint32_t width, uint32_t height, uint32_t channels,
                                        uint32_t new_width, uint32_t new_height) {
  if (channels < 1 || channels > 4) return "unsupported channel count " + std::to_string(channels);
  if (width == 0 || height == 0) return "source image has zero size";
  if (new_width == 0 || new_height == 0) return "target size is zero";
  return std::nullopt;
}

// The output rows a part of `bytes` output bytes holds, clipped to the image.
size_t part_rows(const Lanczos3Plan::Impl& plan, size_t first, size_t bytes) {
  const size_t row_len = static_cast<size_t>(plan.new_width) * plan.channels;
  return std::min(bytes / row_len, plan.new_height - std::min<size_t>(first, plan.new_height));
}

}  // namespace

std::expected<Lanczos3Plan, std::string> Lanczos3Plan::make(uint32_t width, uint32_t height,
                                                            uint32_t channels, uint32_t new_width,
                                                            uint32_t new_height) {
  if (auto refused = refuse_sizes(width, height, channels, new_width, new_height))
    return std::unexpected(std::move(*refused));
  auto impl = std::make_shared<Impl>(Impl{width, height, channels, new_width, new_height, {}, {}});
  if (new_width != width) impl->across = plan_axis(width, new_width);
  if (new_height != height) impl->down = plan_axis(height, new_height);
  Lanczos3Plan plan;
  plan.impl_ = std::move(impl);
  return plan;
}

size_t Lanczos3Plan::row_bytes() const { return static_cast<size_t>(impl_->new_width) * impl_->channels; }

std::expected<void, std::string> Lanczos3Plan::rows(std::span<const uint8_t> pixels, uint32_t first,
                                                    std::span<uint8_t> out) const {
  const Impl& plan = *impl_;
  const uint64_t expected = uint64_t{plan.width} * plan.height * plan.channels;
  if (pixels.size() != expected) {
    return std::unexpected("buffer length " + std::to_string(pixels.size()) + " does not match " +
                           std::to_string(plan.width) + "x" + std::to_string(plan.height) + "x" +
                           std::to_string(plan.channels));
  }
  const size_t in_len = static_cast<size_t>(plan.width) * plan.channels;
  const auto fetch = [&](size_t y, uint8_t*) { return pixels.data() + y * in_len; };
  resize(plan, fetch, true, first, part_rows(plan, first, out.size()), out.data());
  return {};
}

void Lanczos3Plan::rows(const RowSource& source, uint32_t first, std::span<uint8_t> out) const {
  const Impl& plan = *impl_;
  const size_t in_len = static_cast<size_t>(plan.width) * plan.channels;
  const auto fetch = [&](size_t y, uint8_t* scratch) {
    source(static_cast<uint32_t>(y), std::span<uint8_t>(scratch, in_len));
    return static_cast<const uint8_t*>(scratch);
  };
  resize(plan, fetch, false, first, part_rows(plan, first, out.size()), out.data());
}

std::expected<std::vector<uint8_t>, std::string> lanczos3(std::span<const uint8_t> pixels, uint32_t width,
                                                          uint32_t height, uint32_t channels,
                                                          uint32_t new_width, uint32_t new_height) {
  auto plan = Lanczos3Plan::make(width, height, channels, new_width, new_height);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::vector<uint8_t> out(plan->row_bytes() * new_height);
  if (auto made = plan->rows(pixels, 0, out); !made) return std::unexpected(std::move(made.error()));
  return out;
}

std::expected<std::vector<uint8_t>, std::string> lanczos3_rows(const RowSource& source, uint32_t width,
                                                               uint32_t height, uint32_t channels,
                                                               uint32_t new_width, uint32_t new_height) {
  auto plan = Lanczos3Plan::make(width, height, channels, new_width, new_height);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::vector<uint8_t> out(plan->row_bytes() * new_height);
  plan->rows(source, 0, out);
  return out;
}

}  // namespace corvel::resample

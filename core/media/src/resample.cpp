#include "corvel/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

template <uint32_t C>
void horizontal(const uint8_t* src, uint32_t in_w, uint32_t rows, const Axis& axis, uint8_t* dst) {
  const auto out_w = static_cast<uint32_t>(axis.first.size());
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* row = src + static_cast<size_t>(y) * in_w * C;
    uint8_t* out = dst + static_cast<size_t>(y) * out_w * C;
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
}

void vertical(const uint8_t* src, size_t row_len, const Axis& axis, uint8_t* dst) {
  std::vector<int32_t> acc(row_len);
  for (size_t y = 0; y < axis.first.size(); ++y) {
    std::fill(acc.begin(), acc.end(), kHalf);
    const int32_t* k = &axis.weights[y * axis.taps];
    for (uint32_t t = 0; t < axis.count[y]; ++t) {
      const uint8_t* row = src + (static_cast<size_t>(axis.first[y]) + t) * row_len;
      const int32_t weight = k[t];
      for (size_t i = 0; i < row_len; ++i) acc[i] += row[i] * weight;
    }
    uint8_t* out = dst + y * row_len;
    for (size_t i = 0; i < row_len; ++i) out[i] = to_byte(acc[i]);
  }
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> lanczos3(std::span<const uint8_t> pixels, uint32_t width,
                                                          uint32_t height, uint32_t channels,
                                                          uint32_t new_width, uint32_t new_height) {
  if (channels < 1 || channels > 4)
    return std::unexpected("unsupported channel count " + std::to_string(channels));
  if (width == 0 || height == 0) return std::unexpected(std::string("source image has zero size"));
  if (new_width == 0 || new_height == 0) return std::unexpected(std::string("target size is zero"));
  const uint64_t expected = uint64_t{width} * height * channels;
  if (pixels.size() != expected) {
    return std::unexpected("buffer length " + std::to_string(pixels.size()) + " does not match " +
                           std::to_string(width) + "x" + std::to_string(height) + "x" +
                           std::to_string(channels));
  }

  // Width first, then height; an unchanged axis is skipped (its taps would only copy).
  std::vector<uint8_t> across;
  const uint8_t* rows = pixels.data();
  if (new_width != width) {
    const Axis axis = plan_axis(width, new_width);
    across.resize(static_cast<size_t>(new_width) * height * channels);
    switch (channels) {
      case 1:
        horizontal<1>(rows, width, height, axis, across.data());
        break;
      case 2:
        horizontal<2>(rows, width, height, axis, across.data());
        break;
      case 3:
        horizontal<3>(rows, width, height, axis, across.data());
        break;
      default:
        horizontal<4>(rows, width, height, axis, across.data());
        break;
    }
    rows = across.data();
  }
  const size_t row_len = static_cast<size_t>(new_width) * channels;
  if (new_height == height) {
    if (!across.empty()) return across;
    return std::vector<uint8_t>(pixels.begin(), pixels.end());
  }
  std::vector<uint8_t> out(row_len * new_height);
  vertical(rows, row_len, plan_axis(height, new_height), out.data());
  return out;
}

}  // namespace corvel::resample

// The strength post-passes and the byte conversions shared by the tiled and whole-frame runs.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "corvel/resample.h"
#include "corvel/row_bands.h"
#include "corvel/tiling.h"

namespace corvel::tiling {
namespace {

constexpr size_t kSigmaOffset = 0;
constexpr size_t kAmountOffset = 3;
constexpr size_t kBlendOffset = 6;
// Sharpen denoises lightly before it sharpens, whatever its strength.
constexpr float kSharpenSigma = 5.0f / 255.0f;
// Below this difference to the blurred value a byte is taken for flat area or noise and left alone.
constexpr float kUnsharpThreshold = 2.0f;

uint8_t round_byte(float v) { return to_byte(std::clamp(v, 0.0f, 255.0f)); }

// Rows of the image the buffer really holds, so a short buffer is never read past its end.
uint32_t rows_held(size_t bytes, uint32_t width, uint32_t height) {
  if (width == 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(height, bytes / (uint64_t{width} * 3)));
}

// acc[j] += g * src[j] for j < n. Blocks of eight independent lanes let the compiler use vector
// instructions; each element still gets exactly the same operations in the same order.
template <typename T>
void add_scaled(float* __restrict acc, const T* __restrict src, float g, size_t n) {
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (size_t u = 0; u < 8; ++u) acc[j + u] += g * static_cast<float>(src[j + u]);
  }
  for (; j < n; ++j) acc[j] += g * static_cast<float>(src[j]);
}

// out[j] += g * row[clamp(x + i)] for every pixel x and channel, one tap i at a time: every sum still
// adds its taps from -R to R in order, and the interior runs without index clamping.
void add_horizontal_tap(const uint8_t* row, uint32_t width, int i, float g, float* out) {
  const auto w = static_cast<int64_t>(width);
  const int64_t lo = std::clamp<int64_t>(-i, 0, w);
  const int64_t hi = std::clamp<int64_t>(w - i, lo, w);
  auto edge = [&](int64_t x) {
    const int64_t sx = std::clamp<int64_t>(x + i, 0, w - 1);
    for (int c = 0; c < 3; ++c) out[x * 3 + c] += g * static_cast<float>(row[sx * 3 + c]);
  };
  for (int64_t x = 0; x < lo; ++x) edge(x);
  if (hi > lo) add_scaled(out + lo * 3, row + (lo + i) * 3, g, static_cast<size_t>(hi - lo) * 3);
  for (int64_t x = hi; x < w; ++x) edge(x);
}

}  // namespace

size_t strength_index(Strength strength) { return static_cast<size_t>(strength); }

std::optional<float> tile_sigma(const FeatureOptions& options) {
  if (const auto* d = options.get<options::Denoise>()) {
    return kStrengthTable[kSigmaOffset + strength_index(d->strength)] / 255.0f;
  }
  if (options.get<options::Sharpen>()) return kSharpenSigma;
  return std::nullopt;
}

BlurKernel unsharp_kernel(uint32_t width, uint32_t height) {
  BlurKernel k;
  k.sigma = std::max(static_cast<float>(std::max(width, height)) / 2000.0f, 1.0f);
  k.radius = static_cast<int>(std::ceil(3.0f * k.sigma));
  k.weights.resize(static_cast<size_t>(2 * k.radius + 1));
  float sum = 0.0f;
  for (int i = -k.radius; i <= k.radius; ++i) {
    const float g = std::exp(-static_cast<float>(i * i) / (k.sigma * (k.sigma + k.sigma)));
    k.weights[static_cast<size_t>(i + k.radius)] = g;
    sum += g;
  }
  for (float& g : k.weights) g /= sum;
  return k;
}

uint8_t unsharp_byte(uint8_t original, float blurred, float amount) {
  const auto o = static_cast<float>(original);
  const float d = o - blurred;
  if (std::fabs(d) < kUnsharpThreshold) return original;
  return round_byte(amount * d + o);
}

void unsharp_mask(std::span<uint8_t> image, uint32_t width, uint32_t height, float amount) {
  if (width == 0 || height == 0 || rows_held(image.size(), width, height) < height) return;
  const BlurKernel k = unsharp_kernel(width, height);
  const int r = k.radius;
  const size_t row_len = size_t{width} * 3;
  const size_t rows = height;
  // Bands of rows are sharpened at the same time, each changing only its own rows. The rows a band
  // blurs across its edges (up to r above and below) belong to its neighbours, so they are copied before
  // any band changes a byte: every blur still sees only the untouched image. A band is many times the
  // radius high, so blurring its edge rows twice costs little.
  const size_t band_rows = std::max({(rows + row_bands::threads() * 3 - 1) / (row_bands::threads() * 3),
                                     size_t(16) * r, (size_t{256} << 10) / row_len, size_t{1}});
  const size_t bands = (rows + band_rows - 1) / band_rows;
  struct Edges {
    size_t above_from = 0;
    std::vector<uint8_t> above, below;
  };
  std::vector<Edges> edges(bands);
  for (size_t b = 0; b < bands; ++b) {
    const size_t y0 = b * band_rows, y1 = std::min(y0 + band_rows, rows);
    Edges& e = edges[b];
    e.above_from = y0 - std::min<size_t>(y0, r);
    e.above.assign(image.begin() + e.above_from * row_len, image.begin() + y0 * row_len);
    e.below.assign(image.begin() + y1 * row_len, image.begin() + std::min(y1 + r, rows) * row_len);
  }
  // The horizontal blur of a row is kept only while the vertical pass can still reach it. Rows are
  // blurred before any row at or above them is changed.
  const auto ring_rows = static_cast<uint32_t>(std::min<int64_t>(2 * r + 1, height));
  const auto sharpen_band = [&](size_t b) {
    const size_t y0 = b * band_rows, y1 = std::min(y0 + band_rows, rows);
    const Edges& e = edges[b];
    const auto source_row = [&](size_t sy) -> const uint8_t* {
      if (sy < y0) return e.above.data() + (sy - e.above_from) * row_len;
      if (sy >= y1) return e.below.data() + (sy - y1) * row_len;
      return image.data() + sy * row_len;
    };
    std::vector<float> ring(ring_rows * row_len);
    std::vector<float> blurred(row_len);
    auto ring_row = [&](size_t y) { return ring.data() + (y % ring_rows) * row_len; };
    size_t next = e.above_from;  // first row whose horizontal blur is not yet in the ring
    for (size_t y = y0; y < y1; ++y) {
      const size_t last = std::min(y + r, rows - 1);
      for (; next <= last; ++next) {
        float* h = ring_row(next);
        std::fill(h, h + row_len, 0.0f);
        const uint8_t* row = source_row(next);
        for (int i = -r; i <= r; ++i) add_horizontal_tap(row, width, i, k.weights[i + r], h);
      }
      std::fill(blurred.begin(), blurred.end(), 0.0f);
      for (int i = -r; i <= r; ++i) {
        const auto sy = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(y) + i, 0, height - 1));
        add_scaled(blurred.data(), ring_row(sy), k.weights[i + r], row_len);
      }
      uint8_t* row = image.data() + y * row_len;
      for (size_t j = 0; j < row_len; ++j) row[j] = unsharp_byte(row[j], blurred[j], amount);
    }
  };
  row_bands::for_each_band(bands, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) sharpen_band(b);
  });
}

void apply_strength(const FeatureOptions& options, std::span<const uint8_t> source, uint32_t source_width,
                    uint32_t source_height, std::span<uint8_t> output, uint32_t output_width,
                    uint32_t output_height) {
  float a = 1.0f;
  if (const auto* d = options.get<options::Deblur>())
    a = kStrengthTable[kBlendOffset + strength_index(d->strength)];
  if (std::fabs(a - 1.0f) < FLT_EPSILON) return;
  const uint32_t rows = std::min(rows_held(source.size(), source_width, source_height),
                                 rows_held(output.size(), output_width, output_height));
  const size_t cols = std::min(source_width, output_width);
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* s = source.data() + size_t{y} * source_width * 3;
    uint8_t* o = output.data() + size_t{y} * output_width * 3;
    for (size_t j = 0; j < cols * 3; ++j) {
      const auto sv = static_cast<float>(s[j]);
      o[j] = round_byte(a * (static_cast<float>(o[j]) - sv) + sv);
    }
  }
}

float unsharp_amount(Strength strength) { return kStrengthTable[kAmountOffset + strength_index(strength)]; }

Result<std::vector<uint8_t>> resize_plane(std::span<const uint8_t> plane, uint32_t width, uint32_t height,
                                          uint32_t new_width, uint32_t new_height) {
  auto resized = resample::lanczos3(plane, width, height, 1, new_width, new_height);
  if (!resized) return fail(AppError::internal(std::move(resized.error())));
  return std::move(*resized);
}

}  // namespace corvel::tiling

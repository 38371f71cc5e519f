// Tiled inference: the grid, tile windows with mirrored margins, the divergence fall-back, core
// extraction and assembly.
#include "corvel/tiling.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "corvel/inference.h"
#include "corvel/logging.h"
#include "corvel/resample.h"
#include "corvel/row_bands.h"

namespace corvel::tiling {
namespace {

// Beyond this an output value counts as out of range for the divergence test.
constexpr float kRangeLow = -0.1f;
constexpr float kRangeHigh = 1.1f;
// The divergence test compares this with the mean absolute difference between each output value
// and its input value, taken over all values of the tile.
constexpr double kMaxMeanDifference = 0.15;

// Built once, on the first call, and reused after: entry b holds b / 255, so 255 gives 1.0 and 128
// gives about 0.502. It spares `fill_window` a division for each channel of each pixel.
const std::array<float, 256>& byte_to_unit() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<float>(b) / 255.0f;
    return t;
  }();
  return table;
}

// For error texts only: `size_text(10, 12)` gives "10 != 12".
std::string size_text(uint64_t a, uint64_t b) { return std::to_string(a) + " != " + std::to_string(b); }

// Checks what the tiled run takes on trust from its callers, so a wrong call fails instead of reading
// outside a buffer.
Result<> check_request(const TiledImage& image, uint32_t k) {
  // The tile must be the core plus one margin on each side. The sum is taken in 64 bits so that a
  // very large core cannot wrap around and seem to fit.
  if (image.core == 0 || image.tile != uint64_t{image.core} + 2 * kMargin) {
    return fail(AppError::internal("tile edge " + std::to_string(image.tile) + " does not fit core " +
                                   std::to_string(image.core) + " with 32 px margins"));
  }
  const uint32_t s = image.model_scale;
  // A model serves its own factor, and a 4x model also serves factor 2, whose output
  // `downscale_2x_core` halves afterwards.
  if (s != k && !(s == 4 && k == 2)) {
    return fail(
        AppError::internal("model scale " + std::to_string(s) + " cannot serve factor " + std::to_string(k)));
  }
  // Taken in 64 bits, so a width times height that passes 32 bits still gives the true length.
  const uint64_t rgb_len = uint64_t{image.width} * image.height * 3;
  if (image.rgb.size() != rgb_len)
    return fail(AppError::internal("image length " + size_text(image.rgb.size(), rgb_len)));
  // `process_tiles` keeps the output width in a `uint32_t`, so the scaled longer side has to fit
  // in one.
  if (uint64_t{k} * std::max(image.width, image.height) > UINT32_MAX)
    return fail(AppError::internal("output too large"));
  return {};
}

// Fills planar float input (R, G, B planes of win_w x win_h, each byte / 255) from the window of the
// image whose top left corner is (left, top); positions outside the image are mirrored back into it.
void fill_window(std::span<float> input, std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                 int64_t left, int64_t top, size_t win_w, size_t win_h) {
  const auto& unit = byte_to_unit();
  // The R plane starts at 0, G at `plane` and B at `2 * plane`.
  const size_t plane = win_w * win_h;
  // Every row reads the same source columns, so their byte offsets are worked out once, already
  // mirrored and multiplied by 3 bytes per pixel.
  std::vector<size_t> source_col(win_w);
  for (size_t j = 0; j < win_w; ++j)
    source_col[j] = size_t{mirror(left + static_cast<int64_t>(j), width)} * 3;
  for (size_t i = 0; i < win_h; ++i) {
    // The row is mirrored as well, so a window that hangs over the top or bottom edge reads
    // reflected rows.
    const uint8_t* row = rgb.data() + size_t{mirror(top + static_cast<int64_t>(i), height)} * width * 3;
    float* r = input.data() + i * win_w;
    float* g = r + plane;
    float* b = g + plane;
    for (size_t j = 0; j < win_w; ++j) {
      const uint8_t* px = row + source_col[j];
      r[j] = unit[px[0]];
      g[j] = unit[px[1]];
      b[j] = unit[px[2]];
    }
  }
}

// Where a block of interleaved bytes goes: the first byte and the distance between rows, in bytes.
struct Destination {
  // `stride` may be larger than 3 bytes times the block width when the block is written into a
  // wider image. `process_tiles` passes the full output row length.
  uint8_t* data;
  size_t stride;
};

// The block of w x h pixels at (left, top) of a planar float output (planes of plane_w x plane_h) as
// interleaved bytes.
// Rows of a tile core per band: the model is idle while its output is placed, so the cores share it.
constexpr size_t kCropBandRows = 32;

// `quantize` over a row. On x86 sixteen values go at a time with the same steps: max against 0 sends
// NaN to 0 as the comparison does, the conversion truncates, and the fraction test rounds halves up.
void quantize_row(const float* src, uint8_t* out, size_t n) {
  size_t x = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const auto four = [&](const float* p) {
    // Each value is clamped to [0, 1] and scaled to [0, 255].
    const __m128 v = _mm_mul_ps(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(p), zero), one), scale);
    const __m128i whole = _mm_cvttps_epi32(v);
    // The mask is all ones where the fraction is 0.5 or more. For example 0.7 * 255 = 178.5
    // truncates to 178; the fraction is 0.5, the mask is -1, and 178 - (-1) gives 179.
    const __m128 up = _mm_cmpge_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(whole)), half);
    return _mm_sub_epi32(whole, _mm_castps_si128(up));  // the mask is -1 where a half is added
  };
  for (; x + 16 <= n; x += 16) {
    // The packs saturate first to 16 bits and then to unsigned 8 bits. The values are already
    // 0..255, so no value is clipped.
    const __m128i low = _mm_packs_epi32(four(src + x), four(src + x + 4));
    const __m128i high = _mm_packs_epi32(four(src + x + 8), four(src + x + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
  }
#endif
  // Handles the remainder of fewer than 16 values, or the whole row when SSE2 is not compiled in.
  for (; x < n; ++x) out[x] = quantize(src[x]);
}

void crop_planar(std::span<const float> output, size_t plane_w, size_t plane_h, size_t left, size_t top,
                 size_t w, size_t h, Destination to) {
  const size_t plane = plane_w * plane_h;
  // The `h` rows are handed over in bands of `kCropBandRows`, each as a [begin, end) range.
  row_bands::for_each_band(h, kCropBandRows, [&](size_t begin, size_t end) {
    // Each plane's row is quantised on its own, then the three are interleaved.
    std::vector<uint8_t> planes(w * 3);
    for (size_t y = begin; y < end; ++y) {
      // This points at the R value at row `top + y`, column `left`. Adding `c * plane` reaches the
      // same pixel in G and B.
      const float* row = output.data() + (top + y) * plane_w + left;
      for (size_t c = 0; c < 3; ++c) quantize_row(row + c * plane, planes.data() + c * w, w);
      uint8_t* dst = to.data + y * to.stride;
      for (size_t x = 0; x < w; ++x) {
        dst[x * 3] = planes[x];
        dst[x * 3 + 1] = planes[w + x];
        dst[x * 3 + 2] = planes[2 * w + x];
      }
    }
  });
}

// Writes into a new packed buffer whose stride is exactly `w * 3`.
std::vector<uint8_t> crop_planar(std::span<const float> output, size_t plane_w, size_t plane_h, size_t left,
                                 size_t top, size_t w, size_t h) {
  std::vector<uint8_t> out(w * h * 3);
  crop_planar(output, plane_w, plane_h, left, top, w, h, {out.data(), w * 3});
  return out;
}

void extract_model_core(std::span<const float> output, uint32_t scale, uint32_t tile, uint32_t core_width,
                        uint32_t core_height, Destination to) {
  // The model output planes are `scale * tile` on a side, and the margin grows by the same factor.
  // For example, scale 4 and tile 256 give planes 1024 wide, with a margin of `4 * kMargin`.
  const size_t edge = size_t{scale} * tile;
  const size_t margin = size_t{scale} * kMargin;
  crop_planar(output, edge, edge, margin, margin, size_t{scale} * core_width, size_t{scale} * core_height,
              to);
}

// `full` is the caller's buffer for the quantised 4x tile, kept from one tile to the next.
Result<> downscale_2x_core(std::span<const float> output, uint32_t tile, uint32_t core_width,
                           uint32_t core_height, std::vector<uint8_t>& full, Destination to) {
  // The 4x planar output is first turned into interleaved bytes and then resized to `2 * tile` on
  // a side, the size a 2x model would have produced.
  const uint32_t edge = 4 * tile;
  const size_t plane = size_t{edge} * edge;
  // The vector keeps its capacity from one tile to the next, so this normally does not allocate
  // again.
  full.resize(plane * 3);
  for (size_t i = 0; i < plane; ++i) {
    for (size_t c = 0; c < 3; ++c) full[i * 3 + c] = quantize(output[c * plane + i]);
  }
  auto half = resample::lanczos3(full, edge, edge, 3, 2 * tile, 2 * tile);
  if (!half) return fail(AppError::internal(std::move(half.error())));
  const size_t half_row = size_t{2} * tile * 3;
  const size_t margin = 2 * kMargin;
  const size_t w = size_t{2} * core_width;
  const size_t h = size_t{2} * core_height;
  for (size_t y = 0; y < h; ++y) {
    // Skips the halved margin, `2 * kMargin` rows and columns, and copies only the core rows,
    // clipped to `w` by `h`.
    std::copy_n(half->data() + (margin + y) * half_row + margin * 3, w * 3, to.data + y * to.stride);
  }
  return {};
}

}  // namespace

Result<Grid> grid(uint32_t width, uint32_t height, uint32_t core) {
  // A core of 0 would make the divisions below divide by zero.
  if (core == 0) return fail(AppError::internal("tile core of 0 px"));
  Grid g;
  // This rounds up. A width of 1000 with a core of 192 gives 5 full columns plus one more holding
  // the last 40 px.
  g.cols = width / core + (width % core != 0 ? 1 : 0);
  g.rows = height / core + (height % core != 0 ? 1 : 0);
  g.tiles = uint64_t{g.cols} * g.rows;
  return g;
}

// Reflects `v` into 0..n-1 without repeating the edge pixel, with a period of p = 2(n - 1). For n
// = 5, p is 8: -1 gives m = 7 and so 1, -2 gives 2, and 5 gives 3. When n is at most 1, p would be
// 0, so 0 is returned first.
uint32_t mirror(int64_t v, uint32_t n) {
  if (n <= 1) return 0;
  const int64_t p = 2 * (int64_t{n} - 1);
  const int64_t m = ((v % p) + p) % p;
  return static_cast<uint32_t>(m < n ? m : p - m);
}

void fill_tile_input(std::span<float> input, std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                     uint32_t tile, uint32_t x0, uint32_t y0) {
  // The window starts `kMargin` above and to the left of the core origin, so the core sits in its
  // middle. Margins past the image edge are mirrored.
  fill_window(input, rgb, width, height, int64_t{x0} - kMargin, int64_t{y0} - kMargin, tile, tile);
}

bool output_diverged(std::span<const float> output, std::span<const float> input) {
  const size_t n = input.size();
  // A length mismatch counts as divergence, so the caller falls back to the input tile.
  if (output.size() != n) return true;
  uint64_t out_of_range = 0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const float v = output[i];
    // One NaN or infinity is enough to count as divergence.
    if (!std::isfinite(v)) return true;
    if (v < kRangeLow || v > kRangeHigh) ++out_of_range;
    sum += static_cast<double>(std::fabs(v - input[i]));
  }
  // Divergence here means more than 1% of the values are out of range. For n = 3 * 256 * 256 =
  // 196608, it takes 1967 or more.
  if (out_of_range * 100 > n) return true;
  // Guards the division when the tile is empty.
  const double mean = n == 0 ? 0.0 : sum / static_cast<double>(n);
  return mean > kMaxMeanDifference;
}

std::vector<uint8_t> extract_model_core(std::span<const float> output, uint32_t scale, uint32_t tile,
                                        uint32_t core_width, uint32_t core_height) {
  // Sizes the buffer for the scaled core and packs its rows `w * 3` bytes apart.
  const size_t w = size_t{scale} * core_width;
  std::vector<uint8_t> core(w * scale * core_height * 3);
  extract_model_core(output, scale, tile, core_width, core_height, Destination{core.data(), w * 3});
  return core;
}

Result<std::vector<uint8_t>> downscale_2x_core(std::span<const float> output, uint32_t tile,
                                               uint32_t core_width, uint32_t core_height) {
  const size_t w = size_t{2} * core_width;
  std::vector<uint8_t> core(w * 2 * core_height * 3);
  // This scratch buffer lives only for this call. `process_tiles` keeps its own buffer across
  // tiles instead.
  std::vector<uint8_t> full;
  if (auto done = downscale_2x_core(output, tile, core_width, core_height, full, {core.data(), w * 3}); !done)
    return fail(std::move(done.error()));
  return core;
}

JobResult<ProcessedImage> process_tiles(const TileRun& run, const TiledImage& image,
                                        const RunControl& control) {
  const uint32_t k = image.options.upscale_factor();
  // This check runs before any size below is derived from the image fields.
  if (auto ok = check_request(image, k); !ok) return job_failed(std::move(ok.error()));
  const uint32_t W = image.width;
  const uint32_t H = image.height;
  const uint32_t T = image.tile;
  const uint32_t C = image.core;
  const uint32_t s = image.model_scale;
  // `check_request` has already rejected a core of 0, so `grid` cannot fail here and the result is
  // read directly.
  const Grid g = *grid(W, H, C);
  const std::optional<float> sigma = tile_sigma(image.options);
  const bool reduce = s == 4 && k == 2;
  // `n` is the number of input floats per tile. The model must return at least `scaled_len`
  // floats, which is `n` times the scale squared.
  const size_t n = size_t{3} * T * T;
  const size_t scaled_len = n * s * s;
  const uint32_t out_w = k * W;

  ProcessedImage result;
  // Every byte is written by exactly one tile core, straight from the model output: the pages come
  // zeroed from the system and are touched once, when their core is written.
  result.rgb.resize(size_t{out_w} * k * H * 3);
  const size_t out_stride = size_t{out_w} * 3;
  std::vector<float> input(n);
  std::vector<uint8_t> full_4x;  // the 4x tile quantised for its reduction, reused by every tile
  uint64_t done = 0;
  for (uint32_t r = 0; r < g.rows; ++r) {
    for (uint32_t c = 0; c < g.cols; ++c) {
      const uint32_t x0 = c * C;
      const uint32_t y0 = r * C;
      fill_tile_input(input, image.rgb, W, H, T, x0, y0);
      auto output = run(input, sigma);
      if (!output) {
        // A failure after cancellation is reported as a cancel, not as the engine's error.
        if (control.cancelled()) return job_cancelled();
        return job_failed(std::move(output.error()));
      }
      // Only at scale 1 do input and output line up value for value. A diverged tile is replaced
      // by its own input, so its core shows the source pixels.
      if (s == 1 && output_diverged(*output, input)) {
        logging::warn("model output diverged; keeping source tile",
                      {logging::text("model_id", image.model_id), logging::num("row", uint64_t{r}),
                       logging::num("col", uint64_t{c})});
        output->assign(input.begin(), input.end());
      }
      // A shorter output would make the crop read past its end.
      if (output->size() < scaled_len) {
        return job_failed(AppError::internal("model output length " + std::to_string(output->size()) + " < " +
                                             std::to_string(scaled_len)));
      }
      // Cores in the last column and row are clipped to the image. With W = 1000 and C = 192, the
      // last column has x0 = 960 and cw = 40.
      const uint32_t cw = std::min(W - x0, C);
      const uint32_t ch = std::min(H - y0, C);
      // The core goes to output row `k * y0` and output column `k * x0`.
      const Destination to{result.rgb.data() + size_t{k} * y0 * out_stride + size_t{k} * x0 * 3, out_stride};
      if (reduce) {
        if (auto placed = downscale_2x_core(*output, T, cw, ch, full_4x, to); !placed)
          return job_failed(std::move(placed.error()));
      } else {
        extract_model_core(*output, s, T, cw, ch, to);
      }
      // Progress is reported after every tile. An error from the report stops the run and is
      // passed on unchanged.
      if (auto go_on = control.report(++done); !go_on) return std::unexpected(std::move(go_on.error()));
    }
  }

  // Sharpening or deblurring runs once over the fully assembled output, not tile by tile.
  if (const auto* sharpen = image.options.get<options::Sharpen>()) {
    unsharp_mask(result.rgb, out_w, k * H, unsharp_amount(sharpen->strength));
  } else if (image.options.get<options::Deblur>()) {
    apply_strength(image.options, image.rgb, W, H, result.rgb, out_w, k * H);
  }

  if (image.alpha) {
    // With a factor below 2 the alpha plane is copied as it is; otherwise it is resized to the
    // output size.
    if (k < 2) {
      result.alpha.emplace(image.alpha->begin(), image.alpha->end());
    } else {
      auto alpha = resize_plane(*image.alpha, W, H, out_w, k * H);
      if (!alpha) return job_failed(std::move(alpha.error()));
      result.alpha = std::move(*alpha);
    }
  }
  return result;
}

JobResult<ProcessedImage> process_image(inference::InferenceEngine& engine,
                                        const std::filesystem::path& model_path, const TiledImage& image,
                                        const RunControl& control) {
  // The lambda captures by reference, so it is valid only for the duration of this call.
  const TileRun run = [&](std::span<const float> input, std::optional<float> sigma) {
    return engine.run_tile(image.model_id, model_path, image.tile, input, sigma, control);
  };
  return process_tiles(run, image, control);
}

JobResult<std::vector<uint8_t>> process_whole_frame(const FrameRun& run, uint32_t model_scale,
                                                    std::span<const uint8_t> rgb, uint32_t width,
                                                    uint32_t height, const RunControl& control) {
  const uint64_t rgb_len = uint64_t{width} * height * 3;
  // The width and height checks keep `width + 2 * kFrameBorder` within 32 bits. A zero size is
  // rejected here too.
  if (width == 0 || height == 0 || rgb.size() != rgb_len || width > UINT32_MAX - 2 * kFrameBorder ||
      height > UINT32_MAX - 2 * kFrameBorder) {
    return job_failed(AppError::internal("frame length " + size_text(rgb.size(), rgb_len)));
  }
  const uint32_t padded_w = width + 2 * kFrameBorder;
  const uint32_t padded_h = height + 2 * kFrameBorder;
  std::vector<float> input(size_t{3} * padded_w * padded_h);
  // The negative origin makes `fill_window` mirror a border of `kFrameBorder` pixels around the
  // whole frame.
  fill_window(input, rgb, width, height, -int64_t{kFrameBorder}, -int64_t{kFrameBorder}, padded_w, padded_h);
  auto output = run(padded_w, padded_h, input);
  if (!output) {
    if (control.cancelled()) return job_cancelled();
    return job_failed(std::move(output.error()));
  }
  // Taken in 64 bits so that the expected length `3 * out_w * out_h` cannot wrap.
  const uint64_t out_w = uint64_t{model_scale} * padded_w;
  const uint64_t out_h = uint64_t{model_scale} * padded_h;
  if (output->size() != 3 * out_w * out_h)
    return job_failed(AppError::internal("model output size mismatch"));
  // The scaled border is cut away again, leaving exactly `model_scale` times the frame.
  const size_t border = size_t{model_scale} * kFrameBorder;
  return crop_planar(*output, out_w, out_h, border, border, size_t{model_scale} * width,
                     size_t{model_scale} * height);
}

JobResult<std::vector<uint8_t>> process_frame(inference::InferenceEngine& engine,
                                              const std::filesystem::path& model_path,
                                              std::string_view model_id, uint32_t model_scale,
                                              std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                              const RunControl& control) {
  // Captures by reference, valid only for the duration of this call.
  const FrameRun run = [&](uint32_t w, uint32_t h, std::span<const float> input) {
    return engine.run_frame(model_id, model_path, w, h, input, control);
  };
  return process_whole_frame(run, model_scale, rgb, width, height, control);
}

}  // namespace corvel::tiling

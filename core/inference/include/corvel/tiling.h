// Image models over images of any size: the tile grid, the tiled run with its fall-back for diverged
// tiles, the whole-frame run of the video upscale model, and the strength post-passes (noise level,
// unsharp mask, deblur blend) with the alpha-plane resize.
// Images are 8-bit interleaved RGB, rows top to bottom without gaps; planes are 8-bit single channel.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/jobs_records.h"
#include "corvel/platform/memory_policy.h"
#include "corvel/types.h"

namespace corvel::inference {
class InferenceEngine;
}

namespace corvel::tiling {

// ---- Strength ----------------------------------------------------------------------------------------

// Read at strength index + offset: denoise noise level in 0-255 units (0), unsharp amount (3), deblur
// blend factor (6).
inline constexpr std::array<float, 9> kStrengthTable{15.0f, 25.0f, 35.0f, 0.7f, 1.2f,
                                                     1.8f,  0.35f, 0.65f, 1.0f};

// 0 for light, 1 for medium, 2 for full.
size_t strength_index(Strength strength);

// The noise level handed to the denoise model with every tile: the strength's level / 255 for Denoise,
// a fixed light 5/255 for Sharpen (the sharpening comes from the post-pass); none for other features.
std::optional<float> tile_sigma(const FeatureOptions& options);

// The unsharp amount of a Sharpen strength.
float unsharp_amount(Strength strength);

// ---- Post-passes -------------------------------------------------------------------------------------

// The Gaussian of the unsharp mask: it widens with the longer side so a large photo is sharpened at the
// same visual scale as a small one. `weights` holds 2 * radius + 1 taps summing to 1.
struct BlurKernel {
  float sigma = 1.0f;
  int radius = 3;
  std::vector<float> weights;
};
BlurKernel unsharp_kernel(uint32_t width, uint32_t height);

// One byte of the unsharp mask: left alone when it is within 2 of its blurred value (so flat areas and
// fine noise are not amplified), else pushed away from it by `amount`, clamped and rounded.
uint8_t unsharp_byte(uint8_t original, float blurred, float amount);

// Sharpens the image in place. Memory stays at a few blurred rows, whatever the image size.
void unsharp_mask(std::span<uint8_t> image, uint32_t width, uint32_t height, float amount);

// The deblur strength: blends the model's output back towards the source (in place) over the common part
// of the two sizes. Full strength, and every feature but Deblur, keeps the output as it is.
void apply_strength(const FeatureOptions& options, std::span<const uint8_t> source, uint32_t source_width,
                    uint32_t source_height, std::span<uint8_t> output, uint32_t output_width,
                    uint32_t output_height);

// The alpha plane of an upscaled image, resized with the shared Lanczos-3 resampler. A refusal of the
// resampler is an internal error carrying its text.
Result<std::vector<uint8_t>> resize_plane(std::span<const uint8_t> plane, uint32_t width, uint32_t height,
                                          uint32_t new_width, uint32_t new_height);

// A value already clamped to [0, 255] as a byte, halves rounded away from zero. (Inline and without a
// library call: it runs for every sample of every tile.)
inline uint8_t to_byte(float clamped) {
  const auto whole = static_cast<int32_t>(clamped);
  // The fraction of a float is exact, so this is the same as rounding the value itself.
  return static_cast<uint8_t>(whole + (clamped - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// A model output value as a byte: clamped to [0, 1], scaled to 255, halves rounded away from zero; NaN
// gives 0. A byte b sent as b / 255 comes back as b. (Branch-free: the comparisons send NaN to 0.)
inline uint8_t quantize(float value) {
  float v = value > 0.0f ? value : 0.0f;
  v = v < 1.0f ? v : 1.0f;
  return to_byte(v * 255.0f);
}

// ---- Tiles -------------------------------------------------------------------------------------------

// Every tile carries this many pixels of context on each side; only its core (tile edge - 64) is kept.
inline constexpr uint32_t kMargin = 32;

struct Grid {
  uint64_t tiles = 0;
  uint32_t cols = 0;
  uint32_t rows = 0;
  bool operator==(const Grid&) const = default;
};

// Tiles of `core` x `core` pixels covering the image, the last column and row possibly narrower. The
// tile count is the total of an image job's progress. A core of 0 (a tile edge of 64) is an internal
// error.
Result<Grid> grid(uint32_t width, uint32_t height, uint32_t core);

// Reflection about the first and last pixel without repeating them (-1 -> 1, n -> n - 2), periodic, so a
// tile window larger than the image is filled by repeated reflection. A 1-pixel side always gives 0.
uint32_t mirror(int64_t v, uint32_t n);

// Fills the tile input (3 * tile^2 floats, planar R, G, B, each byte / 255) for the tile window whose
// core starts at (x0, y0); the window begins kMargin pixels above and to the left of the core.
void fill_tile_input(std::span<float> input, std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                     uint32_t tile, uint32_t x0, uint32_t y0);

// Whether a scale-1 model's output went wrong and the source tile should be kept instead: wrong length,
// a NaN or infinity, more than 1 % of the values outside [-0.1, 1.1], or a mean difference to the input
// above 0.15.
bool output_diverged(std::span<const float> output, std::span<const float> input);

// The core of a model output tile (planar, scale * tile on a side) as interleaved bytes of
// scale * core_width by scale * core_height pixels.
std::vector<uint8_t> extract_model_core(std::span<const float> output, uint32_t scale, uint32_t tile,
                                        uint32_t core_width, uint32_t core_height);

// A 4x model's output tile serving a 2x request: the whole tile resampled to half its size, then the
// core of 2 * core_width by 2 * core_height pixels. A refusal of the resampler is an internal error.
Result<std::vector<uint8_t>> downscale_2x_core(std::span<const float> output, uint32_t tile,
                                               uint32_t core_width, uint32_t core_height);

// ---- Tiled run ---------------------------------------------------------------------------------------

// Storage for a large output image that comes from the system already zeroed (calloc), with the
// large-buffer hint given before its first write: sizing the vector does not write its bytes, so each
// page is touched first when its pixels are written. Elements are zero only in fresh storage: size such
// a vector once, never shrink and grow it again.
template <typename T>
struct ZeroedPages {
  using value_type = T;
  ZeroedPages() = default;
  template <typename U>
  ZeroedPages(const ZeroedPages<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    platform::advise_large_buffer(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  // Value-initialising an element of zeroed storage would only write the zero it already holds.
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const ZeroedPages<U>&) const noexcept {
    return true;
  }
};
using OutputPixels = std::vector<uint8_t, ZeroedPages<uint8_t>>;
// Output pixels equal any byte sequence with the same bytes.
inline bool operator==(const OutputPixels& a, std::span<const uint8_t> b) { return std::ranges::equal(a, b); }

struct ProcessedImage {
  OutputPixels rgb;
  std::optional<std::vector<uint8_t>> alpha;
};

// One model run on a tile input (3 * tile^2 floats) with the optional noise level; the result is the
// model's output list.
using TileRun =
    std::function<Result<std::vector<float>>(std::span<const float> input, std::optional<float> sigma)>;

// What a tiled run is asked to do.
struct TiledImage {
  std::string_view model_id;  // names the model in the divergence warning
  uint32_t model_scale = 1;   // the model's own factor
  uint32_t tile = 512;
  uint32_t core = 448;  // tile - 2 * kMargin
  FeatureOptions options;
  std::span<const uint8_t> rgb;
  std::optional<std::span<const uint8_t>> alpha;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The tiled run over any model: tiles row by row, left to right; a scale-1 tile whose output diverged
// keeps its source pixels (one warning per tile); a 4x model serves a 2x request through a resampled
// core; then the strength post-pass, and the alpha plane copied (1x) or resized (2x, 4x). The result is
// factor * width by factor * height. The control's progress is reported after every tile with the
// number of tiles done; a failed run is cancelled when the control's cancel flag is set by then.
JobResult<ProcessedImage> process_tiles(const TileRun& run, const TiledImage& image,
                                        const RunControl& control);

// The tiled run of an image model through the engine: each tile is one `run_tile` of the model file,
// which calls the control's loading notice when the model's session has to be created and watches its
// cancel flag.
JobResult<ProcessedImage> process_image(inference::InferenceEngine& engine,
                                        const std::filesystem::path& model_path, const TiledImage& image,
                                        const RunControl& control);

// ---- Whole frame -------------------------------------------------------------------------------------

// A whole-frame model sees the frame with this much mirrored border on every side.
inline constexpr uint32_t kFrameBorder = 16;

// One run of a whole-frame model on a padded frame of width x height pixels (3 * width * height floats,
// planar); the result is the model's output list.
using FrameRun =
    std::function<Result<std::vector<float>>(uint32_t width, uint32_t height, std::span<const float> input)>;

// A video frame through a whole-frame model of factor `model_scale`, in one run: the frame with its
// mirrored border goes in, the scaled border is cut off the result (model_scale * width by
// model_scale * height pixels). An output of the wrong length is the internal error "model output size
// mismatch"; a failed run is cancelled when the control's cancel flag is set by then.
JobResult<std::vector<uint8_t>> process_whole_frame(const FrameRun& run, uint32_t model_scale,
                                                    std::span<const uint8_t> rgb, uint32_t width,
                                                    uint32_t height, const RunControl& control);

// The whole-frame run through the engine (`run_frame`, one session per padded frame size).
JobResult<std::vector<uint8_t>> process_frame(inference::InferenceEngine& engine,
                                              const std::filesystem::path& model_path,
                                              std::string_view model_id, uint32_t model_scale,
                                              std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                              const RunControl& control);

}  // namespace corvel::tiling

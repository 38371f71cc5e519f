// Image models over images of any size: the tile grid, the tiled run with its fall-back for diverged
// tiles, the whole-frame run of the video upscale model, and the strength post-passes (noise level,
// unsharp mask, deblur blend) with the alpha-plane resize.
// Images are 8-bit interleaved RGB, rows top to bottom without gaps; planes are 8-bit single channel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvel/errors.h"
#include "corvel/types.h"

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

// A model output value as a byte: clamped to [0, 1], scaled to 255, halves rounded away from zero; NaN
// gives 0. A byte b sent as b / 255 comes back as b.
uint8_t quantize(float value);

}  // namespace corvel::tiling

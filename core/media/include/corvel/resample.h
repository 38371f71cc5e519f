// The one image resampler of the engine: a separable Lanczos-3 convolution over 8-bit interleaved
// samples, its rows split over the whole-image workers. The alpha plane of an upscaled image, the 4x model
// output that serves a 2x request, and the downsized display copies and thumbnails all go through it, so they
// all look alike.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace corvel::resample {

// Resizes an image of `channels` interleaved 8-bit samples per pixel (1 to 4, rows top to bottom, no
// gaps) from width x height to new_width x new_height. Every channel is filtered on its own. When a side
// shrinks, the kernel widens by the reduction factor so that every source sample counts; the whole
// source is used, nothing is cropped. A same-size axis is copied through unchanged.
// The error is a short technical text: a buffer whose length does not match the size, or a zero size.
std::expected<std::vector<uint8_t>, std::string> lanczos3(std::span<const uint8_t> pixels, uint32_t width,
                                                          uint32_t height, uint32_t channels,
                                                          uint32_t new_width, uint32_t new_height);

// Writes source row y (width * channels samples) into `row`. Called from several threads at once, for
// any row and possibly more than once for the same row.
using RowSource = std::function<void(uint32_t y, std::span<uint8_t> row)>;

// The same resize for a source that is made row by row as it is read (an image derived from another),
// so the whole derived image never has to be held.
std::expected<std::vector<uint8_t>, std::string> lanczos3_rows(const RowSource& source, uint32_t width,
                                                               uint32_t height, uint32_t channels,
                                                               uint32_t new_width, uint32_t new_height);

}  // namespace corvel::resample

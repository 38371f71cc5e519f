// The one image resampler of the engine: a separable Lanczos-3 convolution over 8-bit interleaved
// samples, its rows split over the whole-image workers. The alpha plane of an upscaled image, the 4x model
// output that serves a 2x request, and the downsized display copies and thumbnails all go through it, so they
// all look alike.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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

// A resize planned once and made a part of its output rows at a time, top to bottom or in any order: a
// caller that hands each part on (the display copy's encoder) never holds the whole result. Every row is
// the same as in lanczos3 and lanczos3_rows.
class Lanczos3Plan {
 public:
  // Refuses what lanczos3 refuses for the sizes.
  static std::expected<Lanczos3Plan, std::string> make(uint32_t width, uint32_t height, uint32_t channels,
                                                       uint32_t new_width, uint32_t new_height);
  // The bytes of one output row.
  size_t row_bytes() const;
  // Output rows from `first` on into `out`, as many whole rows as it holds (up to the last row), from
  // `pixels` (refused like lanczos3 when its length does not match the source size).
  std::expected<void, std::string> rows(std::span<const uint8_t> pixels, uint32_t first,
                                        std::span<uint8_t> out) const;
  // The same from a source made row by row.
  void rows(const RowSource& source, uint32_t first, std::span<uint8_t> out) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace corvel::resample

// Pieces of the image module shared by its source files and checked on their own by the tests.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/image.h"

namespace corvel::image::fs {
class BoundedReader;
}

namespace corvel::image::detail {

// Runs `body`; an allocation that cannot be satisfied (a picture too big for this computer's memory)
// becomes the error `code` instead of stopping the program.
template <typename F>
auto unless_exhausted(ErrorCode code, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(AppError::make(code));
  }
}

Result<DecodedImage> decode_jpeg(std::span<const uint8_t> bytes);
Result<DecodedImage> decode_png(std::span<const uint8_t> bytes);
Result<DecodedImage> decode_webp(std::span<const uint8_t> bytes);

// At most 16384 px per side and 100 megapixels.
bool within_limits(uint64_t width, uint64_t height);

// What a walk over the structure of a file's first bytes tells: the answer, or that the bytes ended
// before the walk could tell (the whole file would).
enum class Walk { Yes, No, Unfinished };

// An animated PNG announces itself with an acTL chunk before its first IDAT chunk. Only the chunk
// structure is read: compressed pixel data may contain those four bytes by chance.
Walk png_animation(std::span<const uint8_t> file_start);
bool png_is_animated(std::span<const uint8_t> file);
// An animated WebP has the animation flag in its VP8X header or an ANIM chunk.
bool webp_is_animated(std::span<const uint8_t> file);
// The offset of a JPEG's first start-of-frame segment by a walk over its marker segments, or none
// when the walk stops before one (end of image, start of scan, a broken chain, too few bytes).
std::optional<size_t> jpeg_first_frame(std::span<const uint8_t> file);
struct FrameWalk {
  std::optional<size_t> frame;
  bool out_of_bytes = false;  // no frame because the bytes ended
};
FrameWalk jpeg_frame_walk(std::span<const uint8_t> file_start);
// The four-component (CMYK) test: the first start-of-frame segment names four components.
bool jpeg_has_four_component_frame(std::span<const uint8_t> file);
// The Orientation field of the primary image of an APP1 EXIF payload ("Exif\0\0" and a TIFF block);
// 1 when there is none or the block cannot be read.
uint16_t exif_orientation(std::span<const uint8_t> app1_payload);

// Where the stored pixel (x, y) of a width x height image lands after an EXIF orientation: destination
// pixel index = origin + x * step_x + y * step_y in an out_width x out_height image.
struct Orientation {
  int64_t origin = 0;
  int64_t step_x = 1;
  int64_t step_y = 0;
  uint32_t out_width = 0;
  uint32_t out_height = 0;
  bool swaps() const { return step_y == 1 || step_y == -1; }
};
Orientation orientation_for(uint16_t orientation, uint32_t width, uint32_t height);
// Places `rows` stored RGB rows starting at stored row y0 (each `width` pixels) into the oriented image.
void place_rows(const Orientation& o, const uint8_t* rows_rgb, uint32_t y0, uint32_t rows, uint32_t width,
                uint8_t* out_rgb);
// The whole RGB plane oriented; the new width and height.
std::vector<uint8_t> orient_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                uint16_t orientation, uint32_t& out_width, uint32_t& out_height);

// The row readers of read_rows for a file already opened and judged by its extension.
Result<RowRead> read_png_rows(fs::BoundedReader& file, const RowReceiver& receiver);
Result<RowRead> read_jpeg_rows(fs::BoundedReader& file, const RowReceiver& receiver);

// A JPEG export with a white background: every colour value blended over white by its alpha.
void flatten_over_white(std::span<uint8_t> rgb, std::span<const uint8_t> alpha);

}  // namespace corvel::image::detail

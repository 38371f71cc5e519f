// The small pictures beside the history's entries, made from the exported file itself.
#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include "corvel/history.h"
#include "corvel/image.h"
#include "corvel/resample.h"
#include "corvel/row_bands.h"
#include "corvel/text.h"

namespace corvel::history {
namespace {

constexpr uint8_t kThumbnailQuality = 80;

// Every output pixel is the rounded average of the block of source pixels that falls into it, so a
// thumbnail of a large export keeps its fine detail as an even tone instead of aliasing.
std::vector<uint8_t> box_reduce(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                uint32_t new_width, uint32_t new_height) {
  std::vector<uint32_t> column_to_x(width);
  std::vector<uint32_t> block_width(new_width, 0);
  for (uint32_t x = 0; x < new_width; ++x) {
    const auto x0 = static_cast<uint32_t>(uint64_t{x} * width / new_width);
    const auto x1 = static_cast<uint32_t>(uint64_t{x + 1} * width / new_width);
    for (uint32_t sx = x0; sx < x1; ++sx) column_to_x[sx] = x;
    block_width[x] = x1 - x0;
  }
  std::vector<uint8_t> out(size_t{new_width} * new_height * 3);
  row_bands::for_each_band(new_height, 1, [&](size_t begin, size_t end) {
    std::vector<uint64_t> sums(size_t{new_width} * 3);
    for (size_t y = begin; y < end; ++y) {
      const auto y0 = static_cast<uint32_t>(uint64_t{y} * height / new_height);
      const auto y1 = static_cast<uint32_t>(uint64_t{y + 1} * height / new_height);
      std::fill(sums.begin(), sums.end(), 0);
      for (uint32_t sy = y0; sy < y1; ++sy) {
        const uint8_t* row = rgb.data() + size_t{sy} * width * 3;
        for (uint32_t sx = 0; sx < width; ++sx) {
          uint64_t* sum = &sums[size_t{column_to_x[sx]} * 3];
          sum[0] += row[size_t{sx} * 3];
          sum[1] += row[size_t{sx} * 3 + 1];
          sum[2] += row[size_t{sx} * 3 + 2];
        }
      }
      uint8_t* dst = out.data() + y * new_width * 3;
      for (uint32_t x = 0; x < new_width; ++x) {
        const uint64_t count = uint64_t{block_width[x]} * (y1 - y0);
        for (size_t c = 0; c < 3; ++c) {
          dst[size_t{x} * 3 + c] = static_cast<uint8_t>((sums[size_t{x} * 3 + c] + count / 2) / count);
        }
      }
    }
  });
  return out;
}

}  // namespace

void over_white(std::span<uint8_t> rgb, std::span<const uint8_t> alpha) {
  const size_t pixels = std::min(rgb.size() / 3, alpha.size());
  row_bands::for_each_band(pixels, size_t{64} << 10, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const uint32_t a = alpha[i];
      for (size_t c = 0; c < 3; ++c) {
        uint8_t& v = rgb[i * 3 + c];
        v = static_cast<uint8_t>((uint32_t{v} * a + 255 * (255 - a)) / 255);
      }
    }
  });
}

std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return {1, 1};
  const double ratio = std::min(double{kThumbnailSide} / width, double{kThumbnailSide} / height);
  const auto side = [ratio](uint32_t v) {
    return static_cast<uint32_t>(std::max(std::round(static_cast<double>(v) * ratio), 1.0));
  };
  return {side(width), side(height)};
}

Result<DisplayImage> save_thumbnail(image::DecodedImage picture, const std::filesystem::path& thumb_path) {
  const uint32_t width = picture.width;
  const uint32_t height = picture.height;
  if (width == 0 || height == 0 || picture.rgb.size() < uint64_t{width} * height * 3) {
    return fail(AppError::make(ErrorCode::CorruptFile));
  }
  const auto [new_width, new_height] = thumbnail_size(width, height);
  std::vector<uint8_t> rgb;
  if (new_width == width && new_height == height) {
    rgb = std::move(picture.rgb);
  } else if (new_width <= width && new_height <= height) {
    rgb = box_reduce(picture.rgb, width, height, new_width, new_height);
  } else {
    auto enlarged = resample::lanczos3(std::span(picture.rgb).first(size_t{width} * height * 3), width,
                                       height, 3, new_width, new_height);
    if (!enlarged) return fail(AppError::make(ErrorCode::EncodeFailed));
    rgb = std::move(*enlarged);
  }
  picture = {};  // the full-size planes are no longer needed while the file is written

  UniqueFd file(file_io::ops().open(thumb_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!file) return fail(AppError::make(ErrorCode::WriteDenied));
  if (!image::encode_jpeg_file(std::move(file), thumb_path, rgb, new_width, new_height, kThumbnailQuality)) {
    return fail(AppError::make(ErrorCode::EncodeFailed));
  }
  return DisplayImage{text::utf8_lossy(thumb_path.native()), new_width, new_height};
}

Result<DisplayImage> image_thumbnail(const std::filesystem::path& export_path,
                                     const std::filesystem::path& thumb_path) {
  auto imported = image::import_from_path(export_path);
  if (!imported) return fail(imported.error());
  image::DecodedImage& picture = imported->image;
  // A JPEG holds no transparency: transparent areas become white (the alpha plane is dropped later).
  if (picture.alpha) over_white(picture.rgb, *picture.alpha);
  if (picture.rgb.size() < uint64_t{picture.width} * picture.height * 3) {
    return fail(AppError::make(ErrorCode::CorruptFile));
  }
  return save_thumbnail(std::move(picture), thumb_path);
}

namespace {

// The format of a picture by its first bytes; none for anything else.
std::optional<image::ImageFileFormat> sniff_picture(std::span<const uint8_t> bytes) {
  const auto starts = [&](std::string_view magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  };
  if (starts("\xFF\xD8\xFF")) return image::ImageFileFormat::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return image::ImageFileFormat::Png;
  if (starts("RIFF") && starts("WEBP", 8)) return image::ImageFileFormat::Webp;
  return std::nullopt;
}

}  // namespace

ffmpeg::Command video_thumbnail_command(const std::filesystem::path& ffmpeg_path,
                                        const std::filesystem::path& export_path, double duration) {
  ffmpeg::Command command = ffmpeg::command(ffmpeg_path);
  command.input(export_path);
  command.args_add({"-ss", duration > 1.0 ? "1" : "0", "-map", "0:v:0", "-frames:v", "1", "-an", "-sn", "-vf",
                    "scale=320:320:force_original_aspect_ratio=decrease", "-pix_fmt", "yuvj420p", "-q:v", "2",
                    "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"});
  return command;
}

Result<DisplayImage> video_thumbnail(const std::filesystem::path& export_path,
                                     const std::filesystem::path& thumb_path,
                                     const std::filesystem::path& ffmpeg_path, double duration) {
  auto bytes =
      ffmpeg::capture(video_thumbnail_command(ffmpeg_path, export_path, duration), export_path, thumb_path);
  if (!bytes) return fail(bytes.error());
  const auto format = sniff_picture(*bytes);
  if (!format) return fail(AppError::make(ErrorCode::CorruptFile));
  auto decoded = image::decode_image(*bytes, *format);
  if (!decoded) return fail(AppError::make(ErrorCode::CorruptFile));
  return save_thumbnail(std::move(*decoded), thumb_path);
}

}  // namespace corvel::history

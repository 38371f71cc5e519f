// The small pictures beside the history's entries, made from the exported file itself.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "corvel/history.h"
#include "corvel/image.h"
#include "corvel/resample.h"
#include "corvel/row_bands.h"
#include "corvel/text.h"

namespace corvel::history {
namespace {

constexpr uint8_t kThumbnailQuality = 80;

// Every output pixel is the rounded average of the block of source pixels that falls into it, so a
// thumbnail of a large export keeps its fine detail as an even tone instead of aliasing. Output row y
// covers source rows [y * height / new_height, (y + 1) * height / new_height); columns likewise. The
// sums are integers, so the rows of a block may be added in any order and at any time.
class BoxBlocks {
 public:
  BoxBlocks(uint32_t width, uint32_t height, uint32_t new_width, uint32_t new_height)
      : width_(width),
        height_(height),
        new_width_(new_width),
        new_height_(new_height),
        column_to_x_(width),
        block_width_(new_width, 0) {
    for (uint32_t x = 0; x < new_width; ++x) {
      const auto x0 = static_cast<uint32_t>(uint64_t{x} * width / new_width);
      const auto x1 = static_cast<uint32_t>(uint64_t{x + 1} * width / new_width);
      for (uint32_t sx = x0; sx < x1; ++sx) column_to_x_[sx] = x;
      block_width_[x] = x1 - x0;
    }
  }

  uint32_t new_width() const { return new_width_; }
  uint32_t new_height() const { return new_height_; }
  // The first source row of output row y (y == new_height: one past the last).
  uint32_t first_row(size_t y) const { return static_cast<uint32_t>(uint64_t{y} * height_ / new_height_); }

  // Adds one source row into the sums of an output row (new_width x 3).
  void add(const uint8_t* row, uint64_t* sums) const {
    for (uint32_t sx = 0; sx < width_; ++sx) {
      uint64_t* sum = &sums[size_t{column_to_x_[sx]} * 3];
      sum[0] += row[size_t{sx} * 3];
      sum[1] += row[size_t{sx} * 3 + 1];
      sum[2] += row[size_t{sx} * 3 + 2];
    }
  }

  // The averages of an output row whose sums hold `rows` source rows.
  void average(const uint64_t* sums, uint32_t rows, uint8_t* dst) const {
    for (uint32_t x = 0; x < new_width_; ++x) {
      const uint64_t count = uint64_t{block_width_[x]} * rows;
      for (size_t c = 0; c < 3; ++c) {
        dst[size_t{x} * 3 + c] = static_cast<uint8_t>((sums[size_t{x} * 3 + c] + count / 2) / count);
      }
    }
  }

 private:
  uint32_t width_, height_, new_width_, new_height_;
  std::vector<uint32_t> column_to_x_;
  std::vector<uint32_t> block_width_;
};

std::vector<uint8_t> box_reduce(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                uint32_t new_width, uint32_t new_height) {
  const BoxBlocks blocks(width, height, new_width, new_height);
  std::vector<uint8_t> out(size_t{new_width} * new_height * 3);
  row_bands::for_each_band(new_height, 1, [&](size_t begin, size_t end) {
    std::vector<uint64_t> sums(size_t{new_width} * 3);
    for (size_t y = begin; y < end; ++y) {
      const uint32_t y0 = blocks.first_row(y), y1 = blocks.first_row(y + 1);
      std::fill(sums.begin(), sums.end(), 0);
      for (uint32_t sy = y0; sy < y1; ++sy) blocks.add(rgb.data() + size_t{sy} * width * 3, sums.data());
      blocks.average(sums.data(), y1 - y0, out.data() + y * new_width * 3);
    }
  });
  return out;
}

// The same reduction fed one source row at a time, from the top: only one output row's sums and the
// thumbnail are held.
class BoxAverage {
 public:
  BoxAverage(uint32_t width, uint32_t height, uint32_t new_width, uint32_t new_height)
      : blocks_(width, height, new_width, new_height),
        sums_(size_t{new_width} * 3),
        out_(size_t{new_width} * new_height * 3) {}

  void add_row(std::span<const uint8_t> rgb) {
    ++row_;
    if (y_ == blocks_.new_height()) return;  // more rows than the picture has: refused by finish()
    blocks_.add(rgb.data(), sums_.data());
    const uint32_t y0 = blocks_.first_row(y_), y1 = blocks_.first_row(y_ + 1);
    if (row_ < y1) return;
    blocks_.average(sums_.data(), y1 - y0, out_.data() + size_t{y_} * blocks_.new_width() * 3);
    std::fill(sums_.begin(), sums_.end(), 0);
    ++y_;
  }

  // The thumbnail once every source row was added.
  std::optional<std::vector<uint8_t>> finish() && {
    if (y_ != blocks_.new_height() || row_ != blocks_.first_row(y_)) return std::nullopt;
    return std::move(out_);
  }

 private:
  BoxBlocks blocks_;
  std::vector<uint64_t> sums_;
  std::vector<uint8_t> out_;
  uint32_t row_ = 0;  // source rows added
  uint32_t y_ = 0;    // output rows finished
};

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

namespace {

// A thumbnail smaller than the picture on some side and larger on none is a block average.
bool reduces(uint32_t width, uint32_t height, uint32_t new_width, uint32_t new_height) {
  return new_width <= width && new_height <= height && (new_width != width || new_height != height);
}

Result<DisplayImage> write_thumbnail(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                     const std::filesystem::path& thumb_path) {
  UniqueFd file(file_io::ops().open(thumb_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!file) return fail(AppError::make(ErrorCode::WriteDenied));
  if (!image::encode_jpeg_file(std::move(file), thumb_path, rgb, width, height, kThumbnailQuality)) {
    return fail(AppError::make(ErrorCode::EncodeFailed));
  }
  return DisplayImage{text::utf8_lossy(thumb_path.native()), width, height};
}

// The thumbnail of an exported image that is reduced, made while the file is read row by row, so
// the whole picture is never in memory; none when the file is not read that way.
Result<std::optional<DisplayImage>> streamed_image_thumbnail(const std::filesystem::path& export_path,
                                                             const std::filesystem::path& thumb_path) {
  std::optional<BoxAverage> average;
  uint32_t new_width = 0, new_height = 0;
  const image::RowReceiver receiver{
      .begin =
          [&](uint32_t width, uint32_t height) {
            std::tie(new_width, new_height) = thumbnail_size(width, height);
            if (!reduces(width, height, new_width, new_height)) return false;
            average.emplace(width, height, new_width, new_height);
            return true;
          },
      .row =
          [&](std::span<uint8_t> rgb, image::AlphaView alpha) {
            // A JPEG holds no transparency: transparent areas become white.
            if (alpha) over_white(rgb, *alpha);
            average->add_row(rgb);
          },
  };
  const auto read = image::read_rows(export_path, receiver);
  if (!read) return fail(read.error());
  if (*read == image::RowRead::NotStreamed) return std::optional<DisplayImage>();
  auto rgb = std::move(*average).finish();
  if (!rgb) return fail(AppError::make(ErrorCode::CorruptFile));
  auto written = write_thumbnail(*rgb, new_width, new_height, thumb_path);
  if (!written) return fail(written.error());
  return std::optional<DisplayImage>(std::move(*written));
}

}  // namespace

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
  } else if (reduces(width, height, new_width, new_height)) {
    rgb = box_reduce(picture.rgb, width, height, new_width, new_height);
  } else {
    auto enlarged = resample::lanczos3(std::span(picture.rgb).first(size_t{width} * height * 3), width,
                                       height, 3, new_width, new_height);
    if (!enlarged) return fail(AppError::make(ErrorCode::EncodeFailed));
    rgb = std::move(*enlarged);
  }
  picture = {};  // the full-size planes are no longer needed while the file is written
  return write_thumbnail(rgb, new_width, new_height, thumb_path);
}

Result<DisplayImage> image_thumbnail(const std::filesystem::path& export_path,
                                     const std::filesystem::path& thumb_path) {
  auto streamed = streamed_image_thumbnail(export_path, thumb_path);
  if (!streamed) return fail(streamed.error());
  if (*streamed) return std::move(**streamed);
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

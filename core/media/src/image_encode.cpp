// Writing images: display copies for the web view and the user's PNG, JPEG and WebP exports, each
// written to its partial file, synced and only then published under its final name.
#include <fcntl.h>
#include <jerror.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include "corvel/image.h"
#include "corvel/resample.h"
#include "corvel/row_bands.h"
#include "image_codec.h"
#include "image_fs.h"
#include "image_internal.h"

namespace corvel::image {
namespace detail {

void flatten_over_white(std::span<uint8_t> rgb, std::span<const uint8_t> alpha) {
  const size_t pixels = std::min(rgb.size() / 3, alpha.size());
  row_bands::for_each_band(pixels, size_t{64} << 10, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const float a = static_cast<float>(alpha[i]) / 255.0f;
      for (size_t c = 0; c < 3; ++c) {
        const float v = (1.0f - a) * 255.0f + a * static_cast<float>(rgb[i * 3 + c]);
        rgb[i * 3 + c] = static_cast<uint8_t>(std::min(std::round(v), 255.0f));
      }
    }
  });
}

}  // namespace detail

namespace {

using detail::JpegErrors;
using detail::png_fail;
using detail::png_ignore_warning;
using detail::Step;

AppError encode_failed() { return AppError::make(ErrorCode::EncodeFailed); }

bool planes_fit(std::span<const uint8_t> rgb, AlphaView alpha, uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t{width} * height;
  return rgb.size() >= pixels * 3 && (!alpha || alpha->size() >= pixels);
}

Result<uint64_t> finish_file(fs::BufferedWriter& out, const std::filesystem::path& path);

// ---- PNG ----

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  fs::BufferedWriter* out = nullptr;
  std::error_code write_error;  // why the file could not be written, mapped like publication's
  ~PngWriter() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void png_write_out(png_structp png, png_bytep data, size_t size) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  if (auto ec = w->out->write({data, size})) {
    w->write_error = ec;
    png_error(png, "write failed");
  }
}
void png_flush_nothing(png_structp) {}

// Row y of the picture: its RGB samples and, for a picture with alpha, its alpha samples. Asked for in
// order, top to bottom, once each.
using PngRows = std::function<std::pair<const uint8_t*, const uint8_t*>(uint32_t y)>;

// Holds a setjmp: nothing with a destructor lives in this frame.
Step png_write_all(PngWriter& w, const PngRows& rows, bool with_alpha, uint32_t width, uint32_t height,
                   uint8_t* row) {
  if (setjmp(png_jmpbuf(w.png))) return Step::Failed;
  png_set_write_fn(w.png, &w, png_write_out, png_flush_nothing);
  // Display copies are written for every opened file and preview, and a 50-megapixel export takes
  // seconds at the usual level: the fastest level costs a few per cent of size and saves most of the
  // time. Filtering stays at the library's adaptive default.
  png_set_compression_level(w.png, 1);
  png_set_IHDR(w.png, w.info, width, height, 8, with_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (uint32_t y = 0; y < height; ++y) {
    const auto [src, a] = rows(y);
    if (with_alpha) {
      for (uint32_t x = 0; x < width; ++x) {
        std::memcpy(row + size_t{x} * 4, src + size_t{x} * 3, 3);
        row[size_t{x} * 4 + 3] = a[x];
      }
      png_write_row(w.png, row);
    } else {
      png_write_row(w.png, src);
    }
  }
  png_write_end(w.png, nullptr);
  return Step::Ok;
}

Result<uint64_t> encode_png_rows(UniqueFd file, const std::filesystem::path& path, const PngRows& rows,
                                 bool with_alpha, uint32_t width, uint32_t height) {
  fs::BufferedWriter out(std::move(file));
  PngWriter w;
  w.out = &out;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.png || !w.info) return fail(encode_failed());
  std::vector<uint8_t> row(with_alpha ? size_t{width} * 4 : 0);
  if (png_write_all(w, rows, with_alpha, width, height, row.data()) != Step::Ok) {
    return fail(w.write_error ? map_commit_io(w.write_error) : encode_failed());
  }
  return finish_file(out, path);
}

// ---- JPEG ----

void jpeg_quiet(j_common_ptr, int) {}

// The encoder fills an 8192-byte block and hands it on whole; the last, partial block stays in the
// buffered writer until the caller flushes it.
struct JpegDestination {
  jpeg_destination_mgr mgr;
  fs::BufferedWriter* out;
  std::error_code write_error;  // why the file could not be written, mapped like publication's
  JOCTET block[fs::BufferedWriter::kCapacity];
};

void jpeg_start_block(j_compress_ptr c) {
  auto* d = reinterpret_cast<JpegDestination*>(c->dest);
  d->mgr.next_output_byte = d->block;
  d->mgr.free_in_buffer = sizeof d->block;
}

boolean jpeg_full_block(j_compress_ptr c) {
  auto* d = reinterpret_cast<JpegDestination*>(c->dest);
  if (auto ec = d->out->write({d->block, sizeof d->block})) {
    d->write_error = ec;
    ERREXIT(c, JERR_FILE_WRITE);
  }
  jpeg_start_block(c);
  return TRUE;
}

void jpeg_last_block(j_compress_ptr c) {
  auto* d = reinterpret_cast<JpegDestination*>(c->dest);
  if (auto ec = d->out->write({d->block, sizeof d->block - d->mgr.free_in_buffer})) {
    d->write_error = ec;
    ERREXIT(c, JERR_FILE_WRITE);
  }
}

struct JpegWriter {
  jpeg_compress_struct c{};
  JpegErrors errors{};
  JpegDestination dest{};
  bool created = false;
  ~JpegWriter() {
    if (created) jpeg_destroy_compress(&c);
  }
};

// Holds a setjmp: nothing with a destructor lives in this frame.
Step jpeg_write_all(JpegWriter& w, const uint8_t* rgb, uint32_t width, uint32_t height, int quality) {
  w.c.err = detail::jpeg_errors(w.errors, jpeg_quiet);
  if (setjmp(w.errors.jump)) return Step::Failed;
  jpeg_create_compress(&w.c);
  w.created = true;
  w.dest.mgr.init_destination = jpeg_start_block;
  w.dest.mgr.empty_output_buffer = jpeg_full_block;
  w.dest.mgr.term_destination = jpeg_last_block;
  w.c.dest = &w.dest.mgr;
  w.c.image_width = width;
  w.c.image_height = height;
  w.c.input_components = 3;
  w.c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&w.c);
  jpeg_set_quality(&w.c, quality, TRUE);
  // Below quality 90 the colour planes are halved both ways (4:2:0); from 90 on they keep full
  // resolution (4:4:4).
  const int sampling = quality < 90 ? 2 : 1;
  w.c.comp_info[0].h_samp_factor = sampling;
  w.c.comp_info[0].v_samp_factor = sampling;
  for (int i = 1; i < 3; ++i) w.c.comp_info[i].h_samp_factor = w.c.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&w.c, TRUE);
  while (w.c.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t{w.c.next_scanline} * width * 3);
    jpeg_write_scanlines(&w.c, &row, 1);
  }
  jpeg_finish_compress(&w.c);
  return Step::Ok;
}

Result<uint64_t> finish_file(fs::BufferedWriter& out, const std::filesystem::path& path) {
  if (auto ec = out.flush_and_sync()) return fail(map_commit_io(ec));
  out.release().close();
  return fs::file_length(path);
}

Result<uint64_t> encode_jpeg(UniqueFd file, const std::filesystem::path& path, std::span<const uint8_t> rgb,
                             uint32_t width, uint32_t height, uint8_t quality) {
  // Width and height travel as 16-bit numbers in the file.
  if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF ||
      !planes_fit(rgb, std::nullopt, width, height)) {
    return fail(encode_failed());
  }
  fs::BufferedWriter out(std::move(file));
  auto writer = std::make_unique<JpegWriter>();
  writer->dest.out = &out;
  if (jpeg_write_all(*writer, rgb.data(), width, height, std::clamp<int>(quality, 1, 100)) != Step::Ok) {
    // A full disk under the encoder is a full disk, not an encoder failure.
    return fail(writer->dest.write_error ? map_commit_io(writer->dest.write_error) : encode_failed());
  }
  writer.reset();
  return finish_file(out, path);
}

Result<uint64_t> encode_webp(UniqueFd file, const std::filesystem::path& path, std::span<const uint8_t> rgb,
                             AlphaView alpha, uint32_t width, uint32_t height, uint8_t quality) {
  if (width == 0 || height == 0 || !planes_fit(rgb, alpha, width, height)) return fail(encode_failed());
  uint8_t* encoded = nullptr;
  size_t size = 0;
  const auto w = static_cast<int>(width), h = static_cast<int>(height);
  if (alpha) {
    std::vector<uint8_t> rgba(size_t{width} * height * 4);
    for (size_t i = 0, n = size_t{width} * height; i < n; ++i) {
      std::memcpy(&rgba[i * 4], &rgb[i * 3], 3);
      rgba[i * 4 + 3] = (*alpha)[i];
    }
    size = WebPEncodeRGBA(rgba.data(), w, h, w * 4, quality, &encoded);
  } else {
    size = WebPEncodeRGB(rgb.data(), w, h, w * 3, quality, &encoded);
  }
  // libwebp refuses sizes over 16383 px and qualities over 100 by returning nothing.
  if (size == 0 || encoded == nullptr) {
    WebPFree(encoded);
    return fail(encode_failed());
  }
  fs::BufferedWriter out(std::move(file));
  const auto written = out.write({encoded, size});
  WebPFree(encoded);
  if (written) return fail(map_commit_io(written));
  return finish_file(out, path);
}

uint8_t premultiply(uint32_t c, uint32_t a) {
  const uint32_t v = c * a + 128;
  return static_cast<uint8_t>((v + (v >> 8)) >> 8);  // round(c * a / 255)
}

}  // namespace

Result<uint64_t> encode_png(UniqueFd file, const std::filesystem::path& path, std::span<const uint8_t> rgb,
                            AlphaView alpha, uint32_t width, uint32_t height) {
  if (!planes_fit(rgb, alpha, width, height)) return fail(encode_failed());
  const uint8_t* a = alpha ? alpha->data() : nullptr;
  const auto rows = [&](uint32_t y) {
    return std::pair(rgb.data() + size_t{y} * width * 3, a ? a + size_t{y} * width : nullptr);
  };
  return encode_png_rows(std::move(file), path, rows, a != nullptr, width, height);
}

Result<uint64_t> encode_jpeg_file(UniqueFd file, const std::filesystem::path& path,
                                  std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                  uint8_t quality) {
  return encode_jpeg(std::move(file), path, rgb, width, height, quality);
}

std::pair<uint32_t, uint32_t> display_size(uint32_t width, uint32_t height) {
  const uint32_t longest = std::max(width, height);
  if (longest <= kDisplayMaxSide) return {width, height};
  const double scale = static_cast<double>(kDisplayMaxSide) / longest;
  const auto side = [scale](uint32_t v) {
    return std::max(static_cast<uint32_t>(std::round(scale * v)), 1u);
  };
  return {side(width), side(height)};
}

namespace {

// Output rows of the display copy made at a time: a few MiB, so the copy of a large image is never held
// whole, while each part still gives every row worker a band.
constexpr size_t kDisplayPartBytes = size_t{8} << 20;

Result<> write_display_copy(const std::filesystem::path& path, std::span<const uint8_t> rgb, AlphaView alpha,
                            uint32_t width, uint32_t height) {
  const auto [w, h] = display_size(width, height);
  const auto open_copy = [&path]() -> Result<UniqueFd> {
    UniqueFd file(fs::ops().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!file) return fail(AppError::make(ErrorCode::WriteDenied));
    return file;
  };
  if (w == width && h == height) {
    auto file = open_copy();
    if (!file) return fail(file.error());
    auto written = encode_png(std::move(*file), path, rgb, alpha, w, h);
    if (!written) return fail(written.error());
    return {};
  }

  auto colour = resample::Lanczos3Plan::make(width, height, 3, w, h);
  if (!colour) return fail(AppError::internal(colour.error()));
  // A source of the wrong length is refused before the file is touched.
  if (auto checked = colour->rows(rgb, 0, {}); !checked) return fail(AppError::internal(checked.error()));
  std::optional<resample::Lanczos3Plan> pairs;
  if (alpha) {
    if (alpha->size() < size_t{width} * height) return fail(encode_failed());
    auto planned = resample::Lanczos3Plan::make(width, height, 2, w, h);
    if (!planned) return fail(AppError::internal(planned.error()));
    pairs = std::move(*planned);
  }
  // The alpha plane is filtered as the alpha of an image whose colours are the alpha itself: weighted by
  // alpha, resized, and divided by the resized alpha again. The weighted pairs are made row by row as
  // the resampler reads them.
  const uint8_t* plane = alpha ? alpha->data() : nullptr;
  const resample::RowSource pair_row = [plane, width](uint32_t y, std::span<uint8_t> row) {
    const uint8_t* a = plane + size_t{y} * width;
    for (uint32_t x = 0; x < width; ++x) {
      row[size_t{x} * 2] = premultiply(a[x], a[x]);
      row[size_t{x} * 2 + 1] = a[x];
    }
  };

  // The copy is resized a part of its rows at a time: while the encoder compresses one part, the next
  // is made beside it into the other buffer.
  const uint32_t part_rows =
      static_cast<uint32_t>(std::clamp<size_t>(kDisplayPartBytes / colour->row_bytes(), 1, h));
  struct Part {
    std::vector<uint8_t> rgb, pairs, alpha;
    uint32_t first = 0, end = 0;
  };
  std::array<Part, 2> parts;
  for (Part& part : parts) {
    part.rgb.resize(colour->row_bytes() * part_rows);
    part.pairs.resize(pairs ? pairs->row_bytes() * part_rows : 0);
    part.alpha.resize(pairs ? size_t{w} * part_rows : 0);
  }
  const auto make_part = [&](Part& part, uint32_t first) {
    part.first = first;
    part.end = std::min(h, first + part_rows);
    static_cast<void>(colour->rows(rgb, first, part.rgb));  // its length was checked above
    if (!pairs) return;
    pairs->rows(pair_row, first, part.pairs);
    for (size_t i = 0, n = size_t{part.end - first} * w; i < n; ++i) {
      const uint32_t p = part.pairs[i * 2], a = part.pairs[i * 2 + 1];
      part.alpha[i] = a == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>((p * 255 + a / 2) / a, 255));
    }
  };
  size_t current = 0;  // the part the encoder reads
  bool made = false;
  // Declared after the parts: a failed encode waits here for the part in the making before they go.
  std::future<void> ahead;
  const auto rows = [&](uint32_t y) {
    if (!made || y >= parts[current].end) {
      if (ahead.valid()) {
        ahead.get();
        current ^= 1;
      } else {
        make_part(parts[current], y);
      }
      made = true;
      if (const uint32_t next = parts[current].end; next < h) {
        Part& other = parts[current ^ 1];
        ahead = std::async(std::launch::async, [&make_part, &other, next] { make_part(other, next); });
      }
    }
    const Part& part = parts[current];
    const size_t at = size_t{y - part.first};
    return std::pair<const uint8_t*, const uint8_t*>(part.rgb.data() + at * colour->row_bytes(),
                                                     pairs ? part.alpha.data() + at * w : nullptr);
  };
  auto file = open_copy();
  if (!file) return fail(file.error());
  auto written = encode_png_rows(std::move(*file), path, rows, pairs.has_value(), w, h);
  if (!written) return fail(written.error());
  return {};
}

Result<uint64_t> write_export_file(std::filesystem::path& final_path,
                                   const std::filesystem::path& partial_path, ImageFileFormat format,
                                   uint8_t quality, std::span<const uint8_t> rgb, AlphaView alpha,
                                   uint32_t width, uint32_t height, bool white_background,
                                   const std::function<void()>& partial_created) {
  std::vector<uint8_t> flattened;
  if (format == ImageFileFormat::Jpeg && white_background && alpha && !alpha->empty()) {
    flattened.assign(rgb.begin(), rgb.end());
    detail::flatten_over_white(flattened, *alpha);
    rgb = flattened;
  }
  UniqueFd file(fs::ops().open(partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!file) return fail(map_commit_io(fs::last_error()));
  if (partial_created) partial_created();
  Result<uint64_t> size;
  switch (format) {
    case ImageFileFormat::Png:
      size = encode_png(std::move(file), partial_path, rgb, alpha, width, height);
      break;
    case ImageFileFormat::Jpeg:
      size = encode_jpeg(std::move(file), partial_path, rgb, width, height, quality);
      break;
    case ImageFileFormat::Webp:
      size = encode_webp(std::move(file), partial_path, rgb, alpha, width, height, quality);
      break;
  }
  if (!size) return size;
  if (auto published = commit_export_partial(partial_path, final_path); !published) {
    return fail(published.error());
  }
  return size;
}

}  // namespace

Result<> write_display_png(const std::filesystem::path& path, std::span<const uint8_t> rgb, AlphaView alpha,
                           uint32_t width, uint32_t height) {
  return detail::unless_exhausted(ErrorCode::EncodeFailed,
                                  [&] { return write_display_copy(path, rgb, alpha, width, height); });
}

Result<uint64_t> write_export(std::filesystem::path& final_path, const std::filesystem::path& partial_path,
                              ImageFileFormat format, uint8_t quality, std::span<const uint8_t> rgb,
                              AlphaView alpha, uint32_t width, uint32_t height, bool white_background,
                              const std::function<void()>& partial_created) {
  return detail::unless_exhausted(ErrorCode::EncodeFailed, [&] {
    return write_export_file(final_path, partial_path, format, quality, rgb, alpha, width, height,
                             white_background, partial_created);
  });
}

Result<> reject_webp_export(uint32_t width, uint32_t height) {
  if (width <= 16383 && height <= 16383) return {};
  AppError e = AppError::make(ErrorCode::EncodeFailed);
  e.message = "WebP supports up to 16383 px per side.";
  return fail(std::move(e));
}

}  // namespace corvel::image

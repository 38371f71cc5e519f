// JPEG import: EXIF orientation, the four-component check and decoding straight into the oriented
// RGB plane (one pixel buffer, no second full-size copy for rotated photos).
#include <jerror.h>

#include <algorithm>
#include <cstring>

#include "image_codec.h"
#include "image_fs.h"
#include "image_internal.h"

namespace corvel::image {
namespace detail {
namespace {

uint16_t read_u16(std::span<const uint8_t> b, size_t at, bool little) {
  return little ? static_cast<uint16_t>(b[at] | b[at + 1] << 8)
                : static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t read_u32(std::span<const uint8_t> b, size_t at, bool little) {
  const uint32_t lo = read_u16(b, at + (little ? 0 : 2), little);
  const uint32_t hi = read_u16(b, at + (little ? 2 : 0), little);
  return hi << 16 | lo;
}

}  // namespace

FrameWalk jpeg_frame_walk(std::span<const uint8_t> b) {
  const size_t n = b.size();
  size_t off = 2;
  while (off + 1 < n && b[off] == 0xFF) {
    const uint8_t m = b[off + 1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      off += 2;
      continue;
    }
    if (m == 0xFF) {
      off += 1;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return {};
    if (off + 3 >= n) return {std::nullopt, true};
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) share the range but are
    // not frames.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (off + 9 < n) return {off, false};
      return {std::nullopt, true};
    }
    off += 2 + (static_cast<size_t>(b[off + 2]) << 8 | b[off + 3]);
  }
  return {std::nullopt, off + 1 >= n};
}

std::optional<size_t> jpeg_first_frame(std::span<const uint8_t> b) { return jpeg_frame_walk(b).frame; }

bool jpeg_has_four_component_frame(std::span<const uint8_t> file) {
  const auto frame = jpeg_first_frame(file);
  return frame && file[*frame + 9] == 4;
}

uint16_t exif_orientation(std::span<const uint8_t> app1) {
  static constexpr uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (app1.size() < 6 || std::memcmp(app1.data(), kExif, 6) != 0) return 1;
  const auto t = app1.subspan(6);
  if (t.size() < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') {
    little = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  if (read_u16(t, 2, little) != 42) return 1;
  const uint64_t ifd = read_u32(t, 4, little);
  if (ifd + 2 > t.size()) return 1;
  const uint16_t count = read_u16(t, ifd, little);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + 12ull * i;
    if (entry + 12 > t.size()) return 1;
    if (read_u16(t, entry, little) != 0x0112) continue;
    const uint16_t type = read_u16(t, entry + 2, little);
    const uint64_t values = read_u32(t, entry + 4, little);
    const uint64_t unit = type == 1 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 0;  // BYTE, SHORT, LONG
    if (unit == 0 || values == 0) return 1;
    // Values of up to four bytes sit in the entry itself, longer ones at an offset.
    const uint64_t at = unit * values <= 4 ? entry + 8 : read_u32(t, entry + 8, little);
    if (at + unit > t.size()) return 1;
    if (unit == 1) return t[at];
    if (unit == 2) return read_u16(t, at, little);
    return static_cast<uint16_t>(read_u32(t, at, little));
  }
  return 1;
}

Orientation orientation_for(uint16_t orientation, uint32_t width, uint32_t height) {
  const int64_t w = width, h = height;
  switch (orientation) {
    case 2:  // mirror left to right
      return {w - 1, -1, w, width, height};
    case 3:  // rotate 180
      return {(h - 1) * w + w - 1, -1, -w, width, height};
    case 4:  // mirror top to bottom
      return {(h - 1) * w, 1, -w, width, height};
    case 5:  // transpose: (x, y) -> (y, x)
      return {0, h, 1, height, width};
    case 6:  // rotate 90 clockwise: (x, y) -> (H-1-y, x)
      return {h - 1, h, -1, height, width};
    case 7:  // transverse: (x, y) -> (H-1-y, W-1-x)
      return {(w - 1) * h + h - 1, -h, -1, height, width};
    case 8:  // rotate 90 counter-clockwise: (x, y) -> (y, W-1-x)
      return {(w - 1) * h, -h, 1, height, width};
    default:
      return {0, 1, w, width, height};
  }
}

void place_rows(const Orientation& o, const uint8_t* src, uint32_t y0, uint32_t rows, uint32_t width,
                uint8_t* out) {
  const size_t row_bytes = size_t{width} * 3;
  if (!o.swaps()) {
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* s = src + r * row_bytes;
      uint8_t* d = out + (o.origin + int64_t{y0 + r} * o.step_y) * 3;
      if (o.step_x == 1) {
        std::memcpy(d, s, row_bytes);
      } else {
        for (uint32_t x = 0; x < width; ++x) std::memcpy(d - int64_t{x} * 3, s + size_t{x} * 3, 3);
      }
    }
    return;
  }
  // A stored row becomes an output column. Walk the band in square tiles so that both the reads and
  // the writes stay within a few cache lines per output row.
  constexpr uint32_t kTile = 64;
  for (uint32_t x0 = 0; x0 < width; x0 += kTile) {
    const uint32_t x1 = std::min(width, x0 + kTile);
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* d = out + (o.origin + int64_t{x} * o.step_x + int64_t{y0} * o.step_y) * 3;
      const uint8_t* s = src + size_t{x} * 3;
      const int64_t d_step = o.step_y * 3;
      for (uint32_t r = 0; r < rows; ++r, d += d_step, s += row_bytes) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
    }
  }
}

std::vector<uint8_t> orient_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                uint16_t orientation, uint32_t& out_width, uint32_t& out_height) {
  const Orientation o = orientation_for(orientation, width, height);
  out_width = o.out_width;
  out_height = o.out_height;
  std::vector<uint8_t> out(rgb.size());
  if (width != 0 && height != 0) place_rows(o, rgb.data(), 0, height, width, out.data());
  return out;
}

}  // namespace detail

namespace {

using detail::FrameWalk;
using detail::JpegErrors;
using detail::Orientation;
using detail::Step;

// The decoded pixel buffer of a JPEG may not exceed 512 MiB.
constexpr uint64_t kJpegDecodeLimit = 536'870'912;
// Rows decoded at a time before they are turned into output columns.
constexpr uint32_t kBandRows = 64;

void jpeg_message(j_common_ptr cinfo, int level) {
  // Image data that ends early (the file is cut off, or a marker interrupts the data) is padded by the
  // library with only a warning; the user would get a silently damaged picture, so it counts as a
  // damaged file.
  if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
    detail::jpeg_fail(cinfo);
  }
  if (level < 0) cinfo->err->num_warnings++;
}

// Feeds the decoder from an opened file through its reader's buffer.
struct FileSource {
  jpeg_source_mgr mgr{};
  fs::BoundedReader* file = nullptr;
};

void file_source_nothing(j_decompress_ptr) {}

boolean file_source_fill(j_decompress_ptr cinfo) {
  auto& source = *reinterpret_cast<FileSource*>(cinfo->src);
  const auto block = source.file->next();
  if (!block) ERREXIT(cinfo, JERR_FILE_READ);
  if (block->empty()) {
    // As for a file read whole: the warning (which makes it a damaged file) and an end-of-image marker.
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source.mgr.next_input_byte = kEnd;
    source.mgr.bytes_in_buffer = sizeof kEnd;
    return TRUE;
  }
  source.mgr.next_input_byte = block->data();
  source.mgr.bytes_in_buffer = block->size();
  return TRUE;
}

void file_source_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& mgr = *cinfo->src;
  while (static_cast<unsigned long>(count) > mgr.bytes_in_buffer) {
    count -= static_cast<long>(mgr.bytes_in_buffer);
    mgr.fill_input_buffer(cinfo);
  }
  mgr.next_input_byte += count;
  mgr.bytes_in_buffer -= static_cast<size_t>(count);
}

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  FileSource source;
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Each function below holds a setjmp; nothing with a destructor lives in their frames.
// Reads from `file` when there is one, else from the whole file in `bytes`.
Step read_header(JpegReader& r, std::span<const uint8_t> bytes, fs::BoundedReader* file) {
  r.cinfo.err = detail::jpeg_errors(r.errors, jpeg_message);
  if (setjmp(r.errors.jump)) return Step::Failed;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  if (file) {
    r.source.file = file;
    r.source.mgr.init_source = file_source_nothing;
    r.source.mgr.fill_input_buffer = file_source_fill;
    r.source.mgr.skip_input_data = file_source_skip;
    r.source.mgr.resync_to_restart = jpeg_resync_to_restart;
    r.source.mgr.term_source = file_source_nothing;
    r.cinfo.src = &r.source.mgr;
  } else {
    jpeg_mem_src(&r.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  }
  jpeg_save_markers(&r.cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&r.cinfo, TRUE) != JPEG_HEADER_OK) return Step::Failed;
  const bool four = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  r.cinfo.out_color_space = four ? JCS_CMYK : JCS_RGB;
  return Step::Ok;
}

void cmyk_to_rgb(const uint8_t* cmyk, uint8_t* rgb, size_t pixels, bool inverted) {
  for (size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    const uint32_t k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
}

Step read_pixels(JpegReader& r, const Orientation& o, uint8_t* out, uint8_t* band, uint8_t* band_rgb) {
  if (setjmp(r.errors.jump)) return Step::Failed;
  jpeg_decompress_struct& c = r.cinfo;
  jpeg_start_decompress(&c);
  const uint32_t width = c.output_width, height = c.output_height;
  if (band == nullptr) {
    // Orientations that keep rows as rows: decode each row straight into its output row.
    while (c.output_scanline < height) {
      const uint32_t y = c.output_scanline;
      JSAMPROW row = out + (o.origin + int64_t{y} * o.step_y + (o.step_x < 0 ? 1 - int64_t{width} : 0)) * 3;
      if (jpeg_read_scanlines(&c, &row, 1) != 1) return Step::Failed;
      if (o.step_x < 0) {
        for (uint32_t a = 0, b = width - 1; a < b; ++a, --b)
          std::swap_ranges(row + a * 3, row + a * 3 + 3, row + b * 3);
      }
    }
    return Step::Ok;
  }
  const size_t band_row = size_t{width} * c.output_components;
  JSAMPROW rows[kBandRows];
  while (c.output_scanline < height) {
    const uint32_t y0 = c.output_scanline;
    const uint32_t count = std::min(kBandRows, height - y0);
    for (uint32_t i = 0; i < count; ++i) rows[i] = band + i * band_row;
    uint32_t got = 0;
    while (got < count) {
      const JDIMENSION n = jpeg_read_scanlines(&c, rows + got, count - got);
      if (n == 0) return Step::Failed;
      got += n;
    }
    const uint8_t* rgb = band;
    if (c.output_components == 4) {
      cmyk_to_rgb(band, band_rgb, size_t{count} * width, c.saw_Adobe_marker);
      rgb = band_rgb;
    }
    detail::place_rows(o, rgb, y0, count, width, out);
  }
  return Step::Ok;
}

// Reads the rows from the top, handing each to the receiver as soon as it is decoded.
Step read_each_row(JpegReader& r, std::span<uint8_t> row, const RowReceiver& receiver) {
  if (setjmp(r.errors.jump)) return Step::Failed;
  jpeg_decompress_struct& c = r.cinfo;
  jpeg_start_decompress(&c);
  while (c.output_scanline < c.output_height) {
    JSAMPROW samples = row.data();
    if (jpeg_read_scanlines(&c, &samples, 1) != 1) return Step::Failed;
    receiver.row(row, std::nullopt);
  }
  return Step::Ok;
}

// Why the header could not be read, judged from the file's first bytes.
AppError header_failure(std::span<const uint8_t> bytes) {
  // Greyscale deeper than 8 bits (lossless medical and scientific scans) is a kind of JPEG the
  // studio does not take, not a damaged file.
  const auto frame = detail::jpeg_first_frame(bytes);
  if (frame && bytes[*frame + 4] > 8 && bytes[*frame + 9] == 1)
    return AppError::make(ErrorCode::UnsupportedFormat);
  return AppError::make(ErrorCode::CorruptFile);
}

// The refusals judged from the header; the picture's EXIF orientation. Every size check is made
// before any pixel buffer exists, so a forged header cannot make the program allocate gigabytes.
Result<uint16_t> judge_header(const jpeg_decompress_struct& c, bool four_component_frame) {
  uint16_t orientation = 1;
  for (jpeg_saved_marker_ptr m = c.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6) != 0)
      continue;
    orientation = detail::exif_orientation({m->data, m->data_length});
    break;
  }
  const uint64_t width = c.image_width, height = c.image_height;
  const uint64_t decoded_bytes = width * height * (c.num_components == 1 ? 1 : 3);
  if (width == 0 || height == 0 || decoded_bytes > kJpegDecodeLimit) {
    return fail(AppError::make(ErrorCode::CorruptFile));
  }
  if (four_component_frame) return fail(AppError::make(ErrorCode::UnsupportedFormat));
  if (!detail::within_limits(width, height)) return fail(AppError::make(ErrorCode::TooLarge));
  return orientation;
}

}  // namespace

namespace detail {

Result<DecodedImage> decode_jpeg(std::span<const uint8_t> bytes) {
  JpegReader reader;
  if (read_header(reader, bytes, nullptr) != Step::Ok) return fail(header_failure(bytes));
  jpeg_decompress_struct& c = reader.cinfo;
  const auto orientation = judge_header(c, jpeg_has_four_component_frame(bytes));
  if (!orientation) return fail(orientation.error());
  const uint64_t width = c.image_width, height = c.image_height;

  const Orientation o = detail::orientation_for(*orientation, c.image_width, c.image_height);
  DecodedImage image;
  image.format = ImageFileFormat::Jpeg;
  image.width = o.out_width;
  image.height = o.out_height;
  image.rgb.resize(width * height * 3);
  std::vector<uint8_t> band, band_rgb;
  const bool four = c.out_color_space == JCS_CMYK;
  if (o.swaps() || four) {
    band.resize(size_t{kBandRows} * width * (four ? 4 : 3));
    if (four) band_rgb.resize(size_t{kBandRows} * width * 3);
  }
  if (read_pixels(reader, o, image.rgb.data(), band.empty() ? nullptr : band.data(),
                  band_rgb.empty() ? nullptr : band_rgb.data()) != Step::Ok) {
    return fail(AppError::make(ErrorCode::CorruptFile));
  }
  return image;
}

Result<RowRead> read_jpeg_rows(fs::BoundedReader& file, const RowReceiver& receiver) {
  // The frame walk of the refusals must reach its answer within the first bytes to give the answer
  // it gives on the whole file; otherwise the file is left to the whole-file decoder.
  const auto head = file.head();
  if (!head) return fail(AppError::make(ErrorCode::CorruptFile));
  const FrameWalk walk = jpeg_frame_walk(*head);
  if (!walk.frame && walk.out_of_bytes && head->size() < file.size()) return RowRead::NotStreamed;

  JpegReader reader;
  if (read_header(reader, {}, &file) != Step::Ok) return fail(header_failure(*head));
  jpeg_decompress_struct& c = reader.cinfo;
  const auto orientation = judge_header(c, jpeg_has_four_component_frame(*head));
  if (!orientation) return fail(orientation.error());
  // A turned picture's rows are columns of the stored one; CMYK samples are converted in bands.
  if (*orientation != 1 || c.out_color_space != JCS_RGB) return RowRead::NotStreamed;

  if (!receiver.begin(c.image_width, c.image_height)) return RowRead::NotStreamed;
  std::vector<uint8_t> row(size_t{c.image_width} * 3);
  if (read_each_row(reader, row, receiver) != Step::Ok) return fail(AppError::make(ErrorCode::CorruptFile));
  return RowRead::Done;
}

}  // namespace detail
}  // namespace corvel::image

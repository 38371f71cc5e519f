// Small image files written at test time with the codec libraries themselves: JPEG (with an EXIF
// orientation), PNG (any colour type, raw chunks, colour profiles) and WebP, plus a scratch folder.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace corvel::test {

using Bytes = std::vector<uint8_t>;

inline bool contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// ---- JPEG ----

// An APP1 payload ("Exif\0\0" and a little-endian TIFF block) whose IFD0 holds one SHORT Orientation.
inline Bytes exif_orientation_payload(uint16_t orientation) {
  Bytes b = {'E',
             'x',
             'i',
             'f',
             0,
             0,
             'I',
             'I',
             42,
             0,
             8,
             0,
             0,
             0,  // TIFF header, IFD0 at 8
             1,
             0,  // one entry
             0x12,
             0x01,
             3,
             0,
             1,
             0,
             0,
             0,  // tag 0x0112, SHORT, count 1
             static_cast<uint8_t>(orientation),
             static_cast<uint8_t>(orientation >> 8),
             0,
             0,
             0,
             0,
             0,
             0};  // no next IFD
  return b;
}

struct JpegOptions {
  int quality = 95;
  bool full_chroma = true;              // 4:4:4 rather than 4:2:0
  std::optional<uint16_t> orientation;  // EXIF block when set
  J_COLOR_SPACE color_space = JCS_RGB;  // JCS_GRAYSCALE (1 sample), JCS_RGB (3) or JCS_CMYK (4)

  JpegOptions& with_quality(int q) { return quality = q, *this; }
  JpegOptions& with_orientation(uint16_t o) { return orientation = o, *this; }
  JpegOptions& with_color_space(J_COLOR_SPACE c) { return color_space = c, *this; }
};

inline Bytes jpeg_bytes(const Bytes& pixels, uint32_t w, uint32_t h, const JpegOptions& o = {}) {
  const int components = o.color_space == JCS_GRAYSCALE ? 1 : o.color_space == JCS_CMYK ? 4 : 3;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = o.color_space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (o.full_chroma) {
    for (int i = 0; i < c.num_components; ++i)
      c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  if (o.orientation) {
    const Bytes exif = exif_orientation_payload(*o.orientation);
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + size_t{c.next_scanline} * w * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes bytes(out, out + size);
  jpeg_destroy_compress(&c);
  free(out);
  return bytes;
}

// The offset of the first SOFn marker (FF C0..CF other than C4, C8, CC) in an encoder-written JPEG.
inline size_t jpeg_sof_offset(const Bytes& b) {
  for (size_t i = 2; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] >= 0xC0 && b[i + 1] <= 0xCF && b[i + 1] != 0xC4 && b[i + 1] != 0xC8 &&
        b[i + 1] != 0xCC) {
      return i;
    }
  }
  throw std::runtime_error("no frame header");
}

// The same JPEG claiming another size in its frame header (the data no longer matches it).
inline Bytes jpeg_with_size(Bytes b, uint16_t w, uint16_t h) {
  const size_t sof = jpeg_sof_offset(b);
  b[sof + 5] = static_cast<uint8_t>(h >> 8);
  b[sof + 6] = static_cast<uint8_t>(h);
  b[sof + 7] = static_cast<uint8_t>(w >> 8);
  b[sof + 8] = static_cast<uint8_t>(w);
  return b;
}

struct JpegHeader {
  uint32_t width = 0, height = 0;
  int components = 0;
  int h_samp = 0, v_samp = 0;  // of the first (luma) component
};

inline JpegHeader jpeg_header(const Bytes& b) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, b.data(), b.size());
  jpeg_read_header(&c, TRUE);
  JpegHeader h{c.image_width, c.image_height, c.num_components, c.comp_info[0].h_samp_factor,
               c.comp_info[0].v_samp_factor};
  jpeg_destroy_decompress(&c);
  return h;
}

// ---- PNG ----

inline void put_be32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// One chunk: length, type, data, CRC.
inline Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes out;
  put_be32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put_be32(out, static_cast<uint32_t>(crc));
  return out;
}

// Inserts a chunk right after IHDR (signature 8 bytes + IHDR 25 bytes).
inline Bytes png_insert_after_ihdr(Bytes png, const Bytes& chunk) {
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// Inserts a chunk right before IEND (the last 12 bytes).
inline Bytes png_insert_before_iend(Bytes png, const Bytes& chunk) {
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

// An iCCP chunk holding `profile` (zlib-compressed without compression, so large random profiles
// stay large).
inline Bytes iccp_chunk(const Bytes& profile) {
  Bytes data = {'i', 'c', 'c', 0, 0};
  uLongf size = compressBound(profile.size());
  Bytes z(size);
  compress2(z.data(), &size, profile.data(), profile.size(), 0);
  data.insert(data.end(), z.begin(), z.begin() + static_cast<long>(size));
  return png_chunk("iCCP", data);
}

struct PngOptions {
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  int compression = 6;  // zlib level; 0 stores the pixel bytes as they are
  std::vector<png_color> palette;
  Bytes trns;  // palette transparency
  bool interlaced = false;

  PngOptions& with_type(int type, int depth = 8) { return color_type = type, bit_depth = depth, *this; }
  PngOptions& with_compression(int level) { return compression = level, *this; }
  PngOptions& with_interlace() { return interlaced = true, *this; }
  PngOptions& with_palette(std::vector<png_color> p, Bytes t) {
    return palette = std::move(p), trns = std::move(t), *this;
  }
};

inline void png_append(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// `pixels` are rows of packed samples as the colour type and bit depth say (16-bit big-endian).
inline Bytes png_bytes(const Bytes& pixels, uint32_t w, uint32_t h, const PngOptions& o = {}) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_compression_level(png, o.compression);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, w, h, o.bit_depth, o.color_type,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!o.palette.empty()) png_set_PLTE(png, info, o.palette.data(), static_cast<int>(o.palette.size()));
  if (!o.trns.empty()) png_set_tRNS(png, info, o.trns.data(), static_cast<int>(o.trns.size()), nullptr);
  png_write_info(png, info);
  const int passes = o.interlaced ? png_set_interlace_handling(png) : 1;
  const size_t row = png_get_rowbytes(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, pixels.data() + row * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG header claiming w x h, followed by one empty IDAT and IEND.
inline Bytes png_header_only(uint32_t w, uint32_t h, uint8_t color_type = PNG_COLOR_TYPE_RGB) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  for (const Bytes& c : {png_chunk("IHDR", ihdr), png_chunk("IDAT", {}), png_chunk("IEND", {})}) {
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

struct PngHeader {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = -1;
};

// The IHDR fields of a PNG file.
inline PngHeader png_header(const Bytes& b) {
  if (b.size() < 33) return {};
  const auto be = [&b](size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  return {be(16), be(20), b[24], b[25]};
}

// ---- WebP ----

inline Bytes webp_bytes(const Bytes& pixels, uint32_t w, uint32_t h, bool alpha, bool lossless) {
  uint8_t* out = nullptr;
  const int iw = static_cast<int>(w), ih = static_cast<int>(h);
  size_t size;
  if (lossless) {
    size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), iw, ih, iw * 4, &out)
                 : WebPEncodeLosslessRGB(pixels.data(), iw, ih, iw * 3, &out);
  } else {
    size = alpha ? WebPEncodeRGBA(pixels.data(), iw, ih, iw * 4, 90, &out)
                 : WebPEncodeRGB(pixels.data(), iw, ih, iw * 3, 90, &out);
  }
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

}  // namespace corvel::test

// Opening an image file in the Image studio: format by extension, PNG and WebP decoding, colour
// profiles and the plane helpers. JPEG decoding lives in image_jpeg.cpp.
#include <lcms2.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "corvel/image.h"
#include "corvel/text.h"
#include "image_codec.h"
#include "image_fs.h"
#include "image_internal.h"

namespace corvel::image {
namespace detail {
namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
bool is_tag(const uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

bool within_limits(uint64_t width, uint64_t height) {
  return width <= kMaxImageSide && height <= kMaxImageSide && width * height <= kMaxImagePixels;
}

Walk png_animation(std::span<const uint8_t> b) {
  uint64_t off = 8;  // after the signature
  while (off + 8 <= b.size()) {
    const uint8_t* chunk = b.data() + off;
    if (is_tag(chunk + 4, "acTL")) return Walk::Yes;
    if (is_tag(chunk + 4, "IDAT") || is_tag(chunk + 4, "IEND")) return Walk::No;
    off += 12 + uint64_t{be32(chunk)};
  }
  return Walk::Unfinished;
}

bool png_is_animated(std::span<const uint8_t> b) { return png_animation(b) == Walk::Yes; }

bool webp_is_animated(std::span<const uint8_t> b) {
  if (b.size() < 12 || !is_tag(b.data(), "RIFF") || !is_tag(b.data() + 8, "WEBP")) return false;
  uint64_t off = 12;
  bool first = true;
  while (off + 8 <= b.size()) {
    const uint8_t* chunk = b.data() + off;
    const uint64_t size = le32(chunk + 4);
    if (is_tag(chunk, "ANIM")) return true;
    // The extended header is the first chunk; bit 1 of its flags byte marks an animation.
    if (first && is_tag(chunk, "VP8X") && size >= 1 && off + 8 < b.size() && (chunk[8] & 0x02) != 0)
      return true;
    first = false;
    off += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace detail

namespace {

AppError error(ErrorCode code) { return AppError::make(code); }

using detail::png_fail;
using detail::png_ignore_warning;
using detail::Step;
using detail::Walk;

using detail::within_limits;

// The error of an image file that cannot be read.
AppError read_error(const file_io::ReadError& failed) {
  const bool too_large =
      failed.failure == file_io::ReadFailure::TooLarge || failed.error == std::errc::not_enough_memory;
  return error(too_large ? ErrorCode::TooLarge : ErrorCode::CorruptFile);
}

// The last component of a path as the file system names it: trailing "/" and "/." are ignored, and a
// path ending in ".." or made only of "/" has none.
std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::string_view p = path.native();
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p == ".") return std::nullopt;
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

// ---- PNG ----

// Only the first megabytes of chunk data are buffered by the reader; a colour profile fits easily.
constexpr size_t kPngChunkLimit = 67'108'864;

// Reads from the whole file in memory (bytes) or from an opened file (file).
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const uint8_t> bytes;
  size_t offset = 0;
  fs::BoundedReader* file = nullptr;
  ~PngReader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void png_read_memory(png_structp png, png_bytep out, size_t size) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (size > r->bytes.size() - r->offset) png_error(png, "unexpected end of file");
  std::memcpy(out, r->bytes.data() + r->offset, size);
  r->offset += size;
}

void png_read_file(png_structp png, png_bytep out, size_t size) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  // A read error counts as a damaged file, as it does when the file is read whole.
  if (!r->file->read({out, size})) png_error(png, "unexpected end of file");
}

// Functions holding a setjmp keep nothing with a destructor in their own frame.
Step png_read_header(PngReader& r) {
  if (setjmp(png_jmpbuf(r.png))) return Step::Failed;
  png_set_read_fn(r.png, &r, r.file ? png_read_file : png_read_memory);
  png_set_chunk_malloc_max(r.png, kPngChunkLimit);
  // The profile is read raw and checked here: the library would otherwise drop an empty or
  // mismatching profile without a word, and such a file must be refused.
  static constexpr png_byte kIccp[] = "iCCP";
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_ALWAYS, kIccp, 1);
  png_read_info(r.png, r.info);
  return Step::Ok;
}

// Every picture comes out as 8-bit grey, grey + alpha, RGB or RGBA rows: palettes and low bit depths
// expanded, transparency chunks turned into alpha, 16-bit samples cut to their high byte.
Step png_set_output(PngReader& r, size_t& row_bytes) {
  if (setjmp(png_jmpbuf(r.png))) return Step::Failed;
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  row_bytes = png_get_rowbytes(r.png, r.info);
  return Step::Ok;
}

Step png_read_frame(PngReader& r, std::vector<uint8_t>& pixels, std::vector<png_bytep>& rows,
                    size_t row_bytes) {
  if (setjmp(png_jmpbuf(r.png))) return Step::Failed;
  const uint32_t height = png_get_image_height(r.png, r.info);
  pixels.resize(row_bytes * height);
  rows.resize(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + row_bytes * y;
  png_read_image(r.png, rows.data());
  return Step::Ok;
}

// The decompressed profile of a raw iCCP chunk (name, NUL, method 0, zlib stream); none when the
// chunk cannot be read, as if it were absent.
std::optional<std::vector<uint8_t>> inflate_profile(std::span<const uint8_t> chunk) {
  const auto nul = std::find(chunk.begin(), chunk.end(), uint8_t{0});
  if (nul == chunk.end() || nul == chunk.begin() || chunk.end() - nul < 2 || nul[1] != 0) return std::nullopt;
  const auto data = chunk.subspan(static_cast<size_t>(nul - chunk.begin()) + 2);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  uint8_t block[16384];
  while (rc == Z_OK) {
    z.next_out = block;
    z.avail_out = sizeof block;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), block, block + (sizeof block - z.avail_out));
    if (out.size() > kPngChunkLimit) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // stream ends without its end marker
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The conversion of RGB samples from an embedded colour profile to sRGB. Each pixel is converted on
// its own, so converting row by row gives the same samples as converting the whole picture.
class ProfileTransform {
 public:
  static Result<ProfileTransform> from(std::span<const uint8_t> profile) {
    if (profile.empty()) return fail(error(ErrorCode::CorruptFile));
    cmsHPROFILE embedded =
        cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    if (!embedded) return fail(error(ErrorCode::CorruptFile));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        srgb ? cmsCreateTransform(embedded, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0) : nullptr;
    cmsCloseProfile(embedded);
    if (srgb) cmsCloseProfile(srgb);
    // A grey or CMYK profile cannot describe RGB samples.
    if (!transform) return fail(error(ErrorCode::CorruptFile));
    return ProfileTransform(transform);
  }
  ProfileTransform(ProfileTransform&& other) noexcept
      : transform_(std::exchange(other.transform_, nullptr)) {}
  ProfileTransform& operator=(ProfileTransform&&) = delete;
  ~ProfileTransform() {
    if (transform_) cmsDeleteTransform(transform_);
  }
  void apply(std::span<uint8_t> rgb) const {
    cmsDoTransform(transform_, rgb.data(), rgb.data(), static_cast<cmsUInt32Number>(rgb.size() / 3));
  }

 private:
  explicit ProfileTransform(cmsHTRANSFORM transform) : transform_(transform) {}
  cmsHTRANSFORM transform_;
};

// The transform of the picture's embedded profile (the first iCCP chunk before the image data); none
// when there is no profile or it cannot be decompressed, as if it were absent.
Result<std::optional<ProfileTransform>> png_profile_transform(const PngReader& r) {
  png_unknown_chunkp unknown = nullptr;
  const int count = png_get_unknown_chunks(r.png, r.info, &unknown);
  for (int i = 0; i < count; ++i) {
    if (std::memcmp(unknown[i].name, "iCCP", 4) != 0) continue;
    const auto profile = inflate_profile({unknown[i].data, unknown[i].size});
    if (!profile) break;
    auto transform = ProfileTransform::from(*profile);
    if (!transform) return fail(transform.error());
    return std::optional<ProfileTransform>(std::move(*transform));
  }
  return std::optional<ProfileTransform>();
}

// Creates the reader and reads the header and the chunks before the image data; then the size limits
// are checked, before any pixel buffer exists: a forged header must not make the program reserve
// gigabytes.
Result<> png_start(PngReader& r) {
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (!r.png || !r.info) return fail(AppError::internal("png reader"));
  if (png_read_header(r) != Step::Ok) return fail(error(ErrorCode::CorruptFile));
  if (!within_limits(png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info))) {
    return fail(error(ErrorCode::TooLarge));
  }
  return {};
}

// ---- Plane and row conversions ----

void gray_into_rgb(const uint8_t* gray, size_t pixels, uint8_t* rgb) {
  for (size_t i = 0; i < pixels; ++i) rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = gray[i];
}

void split_gray_alpha_into(const uint8_t* gray_alpha, size_t pixels, uint8_t* rgb, uint8_t* alpha) {
  for (size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = gray_alpha[i * 2];
    alpha[i] = gray_alpha[i * 2 + 1];
  }
}

// True when every pixel is fully opaque.
bool split_rgba_into(const uint8_t* rgba, size_t pixels, uint8_t* rgb, uint8_t* alpha) {
  bool opaque = true;
  for (size_t i = 0; i < pixels; ++i) {
    std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
    alpha[i] = rgba[i * 4 + 3];
    opaque &= alpha[i] == 255;
  }
  return opaque;
}

// ---- PNG rows ----

// Hands each row to the receiver as soon as it is decoded.
struct PngRowSink {
  const RowReceiver* receiver;
  int color_type;
  uint32_t width;
  const ProfileTransform* transform;
  std::span<uint8_t> rgb;
  std::span<uint8_t> alpha;

  void take(const uint8_t* raw) const {
    AlphaView row_alpha;
    switch (color_type) {
      case PNG_COLOR_TYPE_GRAY:
        gray_into_rgb(raw, width, rgb.data());
        break;
      case PNG_COLOR_TYPE_RGB:
        std::memcpy(rgb.data(), raw, rgb.size());
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        split_gray_alpha_into(raw, width, rgb.data(), alpha.data());
        row_alpha = alpha;
        break;
      default:  // RGBA
        if (!split_rgba_into(raw, width, rgb.data(), alpha.data())) row_alpha = alpha;
        break;
    }
    if (transform) transform->apply(rgb);
    receiver->row(rgb, row_alpha);
  }
};

// The receiver must not jump out of libpng (it does not call it).
Step png_read_rows(PngReader& r, uint8_t* raw, const PngRowSink& sink) {
  if (setjmp(png_jmpbuf(r.png))) return Step::Failed;
  const uint32_t height = png_get_image_height(r.png, r.info);
  for (uint32_t y = 0; y < height; ++y) {
    png_read_row(r.png, raw, nullptr);
    sink.take(raw);
  }
  return Step::Ok;
}

}  // namespace

namespace detail {

Result<DecodedImage> decode_png(std::span<const uint8_t> bytes) {
  if (png_is_animated(bytes)) return fail(error(ErrorCode::UnsupportedFormat));
  PngReader r;
  r.bytes = bytes;
  if (auto started = png_start(r); !started) return fail(started.error());
  const uint32_t width = png_get_image_width(r.png, r.info);
  const uint32_t height = png_get_image_height(r.png, r.info);

  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  size_t row_bytes = 0;
  if (png_set_output(r, row_bytes) != Step::Ok || png_read_frame(r, pixels, rows, row_bytes) != Step::Ok) {
    return fail(error(ErrorCode::CorruptFile));
  }
  rows = {};

  DecodedImage image;
  image.format = ImageFileFormat::Png;
  image.width = width;
  image.height = height;
  const std::span<const uint8_t> frame(pixels.data(), row_bytes * height);
  switch (png_get_color_type(r.png, r.info)) {
    case PNG_COLOR_TYPE_GRAY:
      image.rgb = gray_to_rgb(frame, width, height);
      break;
    case PNG_COLOR_TYPE_RGB:
      image.rgb = std::move(pixels);
      image.rgb.resize(size_t{width} * height * 3);
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: {
      auto [rgb, alpha] = split_gray_alpha(frame, width, height);
      image.rgb = std::move(rgb);
      image.alpha = std::move(alpha);
      break;
    }
    case PNG_COLOR_TYPE_RGB_ALPHA: {
      auto [rgb, alpha] = split_rgba(frame, width, height);
      image.rgb = std::move(rgb);
      image.alpha = std::move(alpha);
      break;
    }
    default:
      return fail(error(ErrorCode::UnsupportedFormat));
  }
  pixels = {};

  auto transform = png_profile_transform(r);
  if (!transform) return fail(transform.error());
  if (*transform) (*transform)->apply(image.rgb);
  image.has_alpha = image.alpha.has_value();
  return image;
}

Result<RowRead> read_png_rows(fs::BoundedReader& file, const RowReceiver& receiver) {
  // The animation check walks the chunks before the image data; when they do not fit in the first
  // bytes, the file is left to the whole-file decoder.
  const auto head = file.head();
  if (!head) return fail(error(ErrorCode::CorruptFile));
  switch (png_animation(*head)) {
    case Walk::Yes:
      return fail(error(ErrorCode::UnsupportedFormat));
    case Walk::Unfinished:
      if (head->size() < file.size()) return RowRead::NotStreamed;
      break;
    case Walk::No:
      break;
  }
  PngReader r;
  r.file = &file;
  if (auto started = png_start(r); !started) return fail(started.error());
  // Interlaced rows only come out complete after the last pass.
  if (png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE) return RowRead::NotStreamed;
  const uint32_t width = png_get_image_width(r.png, r.info);
  const uint32_t height = png_get_image_height(r.png, r.info);

  size_t row_bytes = 0;
  if (png_set_output(r, row_bytes) != Step::Ok) return fail(error(ErrorCode::CorruptFile));
  const int color_type = png_get_color_type(r.png, r.info);
  if (color_type != PNG_COLOR_TYPE_GRAY && color_type != PNG_COLOR_TYPE_RGB &&
      color_type != PNG_COLOR_TYPE_GRAY_ALPHA && color_type != PNG_COLOR_TYPE_RGB_ALPHA) {
    return fail(error(ErrorCode::UnsupportedFormat));
  }
  auto transform = png_profile_transform(r);
  if (!transform) return fail(transform.error());

  if (!receiver.begin(width, height)) return RowRead::NotStreamed;
  std::vector<uint8_t> raw(row_bytes), rgb(size_t{width} * 3), alpha(width);
  const PngRowSink sink{&receiver, color_type, width, *transform ? &**transform : nullptr, rgb, alpha};
  if (png_read_rows(r, raw.data(), sink) != Step::Ok) return fail(error(ErrorCode::CorruptFile));
  return RowRead::Done;
}

Result<DecodedImage> decode_webp(std::span<const uint8_t> bytes) {
  if (webp_is_animated(bytes)) return fail(error(ErrorCode::UnsupportedFormat));
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK || features.has_animation ||
      features.width <= 0 || features.height <= 0) {
    return fail(error(ErrorCode::CorruptFile));
  }
  const auto width = static_cast<uint32_t>(features.width);
  const auto height = static_cast<uint32_t>(features.height);
  if (!within_limits(width, height)) return fail(error(ErrorCode::TooLarge));

  DecodedImage image;
  image.format = ImageFileFormat::Webp;
  image.width = width;
  image.height = height;
  const size_t pixels = size_t{width} * height;
  if (features.has_alpha) {
    std::vector<uint8_t> rgba(pixels * 4);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(),
                            static_cast<int>(width * 4))) {
      return fail(error(ErrorCode::CorruptFile));
    }
    auto [rgb, alpha] = split_rgba(rgba, width, height);
    image.rgb = std::move(rgb);
    image.alpha = std::move(alpha);
  } else {
    image.rgb.resize(pixels * 3);
    if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), image.rgb.data(), image.rgb.size(),
                           static_cast<int>(width * 3))) {
      return fail(error(ErrorCode::CorruptFile));
    }
  }
  image.has_alpha = image.alpha.has_value();
  return image;
}

}  // namespace detail

std::string_view extension(ImageFileFormat format) {
  switch (format) {
    case ImageFileFormat::Jpeg:
      return "jpg";
    case ImageFileFormat::Png:
      return "png";
    case ImageFileFormat::Webp:
      return "webp";
  }
  return "bin";
}

Result<ImageFileFormat> detect_format(const std::filesystem::path& path) {
  const auto name = last_component(path);
  const size_t dot = name ? name->rfind('.') : std::string::npos;
  // A name without a dot, or whose only dot starts it (".png"), has no extension.
  if (!name || dot == std::string::npos || dot == 0) return fail(error(ErrorCode::UnsupportedFormat));
  std::string ext = name->substr(dot + 1);
  if (!text::is_utf8(ext)) return fail(error(ErrorCode::UnsupportedFormat));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (ext == "jpg" || ext == "jpeg") return ImageFileFormat::Jpeg;
  if (ext == "png") return ImageFileFormat::Png;
  if (ext == "webp") return ImageFileFormat::Webp;
  return fail(error(ErrorCode::UnsupportedFormat));
}

Result<DecodedImage> decode_image(std::span<const uint8_t> bytes, ImageFileFormat format) {
  return detail::unless_exhausted(ErrorCode::TooLarge, [&]() -> Result<DecodedImage> {
    switch (format) {
      case ImageFileFormat::Jpeg:
        return detail::decode_jpeg(bytes);
      case ImageFileFormat::Png:
        return detail::decode_png(bytes);
      case ImageFileFormat::Webp:
        return detail::decode_webp(bytes);
    }
    return fail(error(ErrorCode::UnsupportedFormat));
  });
}

Result<ImportedFile> import_from_path(const std::filesystem::path& path) {
  // Only a regular file is read, and never past the size it had when it was checked: a named pipe
  // would block the import forever and a device such as /dev/zero would never end.
  auto bytes = file_io::read_regular_file(path, kMaxImageFileSize);
  if (!bytes) return fail(read_error(bytes.error()));
  ImportedFile file;
  file.path = path;
  file.size = bytes->size();
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (!ec) file.modified = modified;

  const auto name = last_component(path);
  file.name = name && text::is_utf8(*name) ? *name : "file";
  auto format = detect_format(path);
  if (!format) return fail(format.error());
  auto image =
      decode_image(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), *format);
  if (!image) return fail(image.error());
  file.image = std::move(*image);
  return file;
}

Result<RowRead> read_rows(const std::filesystem::path& path, const RowReceiver& receiver) {
  auto opened = file_io::open_regular_file(path, kMaxImageFileSize);
  if (!opened) return fail(read_error(opened.error()));
  auto format = detect_format(path);
  if (!format) return fail(format.error());
  return detail::unless_exhausted(ErrorCode::TooLarge, [&]() -> Result<RowRead> {
    fs::BoundedReader file(std::move(*opened));
    switch (*format) {
      case ImageFileFormat::Png:
        return detail::read_png_rows(file, receiver);
      case ImageFileFormat::Jpeg:
        return detail::read_jpeg_rows(file, receiver);
      case ImageFileFormat::Webp:
        break;
    }
    return RowRead::NotStreamed;
  });
}

std::vector<uint8_t> gray_to_rgb(std::span<const uint8_t> gray, uint32_t width, uint32_t height) {
  const size_t pixels = size_t{width} * height;
  std::vector<uint8_t> rgb(pixels * 3);
  gray_into_rgb(gray.data(), pixels, rgb.data());
  return rgb;
}

std::pair<std::vector<uint8_t>, std::optional<std::vector<uint8_t>>> split_gray_alpha(
    std::span<const uint8_t> gray_alpha, uint32_t width, uint32_t height) {
  const size_t pixels = size_t{width} * height;
  if (pixels == 0) return {};
  std::vector<uint8_t> rgb(pixels * 3), alpha(pixels);
  split_gray_alpha_into(gray_alpha.data(), pixels, rgb.data(), alpha.data());
  return {std::move(rgb), std::move(alpha)};
}

std::pair<std::vector<uint8_t>, std::optional<std::vector<uint8_t>>> split_rgba(std::span<const uint8_t> rgba,
                                                                                uint32_t width,
                                                                                uint32_t height) {
  const size_t pixels = size_t{width} * height;
  std::vector<uint8_t> rgb(pixels * 3), alpha(pixels);
  if (split_rgba_into(rgba.data(), pixels, rgb.data(), alpha.data())) return {std::move(rgb), std::nullopt};
  return {std::move(rgb), std::move(alpha)};
}

}  // namespace corvel::image

// Still images in and out of the Image studio: opening JPEG, PNG and WebP files (format checks, size
// limits, EXIF orientation, embedded colour profiles), writing display copies and PNG, JPEG and WebP
// exports, and the collision-free export names that every studio publishes its results under.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/export_names.h"
#include "corvel/file_io.h"
#include "corvel/types.h"

namespace corvel::image {

// The format of an opened image and of an image export.
enum class ImageFileFormat { Jpeg, Png, Webp };

// "jpg", "png", "webp": the extension an export of this format gets.
std::string_view extension(ImageFileFormat format);

// Accepted images: at most 16384 px per side and 100 megapixels (inclusive).
inline constexpr uint32_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxImagePixels = 100'000'000;
// Image files are read whole; a larger file is refused (E_TOO_LARGE) before reading. An image within
// the pixel limits, even 16-bit RGBA stored without compression, stays below it.
inline constexpr uint64_t kMaxImageFileSize = uint64_t{1} << 30;

struct DecodedImage {
  std::vector<uint8_t> rgb;                   // width x height x 3, rows from the top
  std::optional<std::vector<uint8_t>> alpha;  // width x height, 255 = opaque
  uint32_t width = 0;                         // after orientation
  uint32_t height = 0;
  bool has_alpha = false;  // alpha.has_value()
  ImageFileFormat format = ImageFileFormat::Jpeg;
};

struct ImportedFile {
  std::filesystem::path path;  // as the caller passed it
  std::string name;            // last path component; "file" when there is none or it is not UTF-8
  uint64_t size = 0;
  std::optional<std::filesystem::file_time_type> modified;
  DecodedImage image;
};

// Reads and decodes an image file chosen by the user. The extension alone picks the decoder. Anything but
// a regular file (after following links), such as a named pipe or a device, is E_CORRUPT_FILE at once.
Result<ImportedFile> import_from_path(const std::filesystem::path& path);
// "jpg"/"jpeg", "png", "webp" in any letter case; anything else is E_UNSUPPORTED_FORMAT.
Result<ImageFileFormat> detect_format(const std::filesystem::path& path);
Result<DecodedImage> decode_image(std::span<const uint8_t> bytes, ImageFileFormat format);

// ---- Reading rows -----------------------------------------------------------------------------------

using AlphaView = std::optional<std::span<const uint8_t>>;

// Takes the rows of a picture from the top: `begin` once with its size before any row (false stops the
// reading: NotStreamed), then `row` for each row of `width` RGB pixels, with its alpha row when the row
// is not fully opaque. The RGB row is the reader's own buffer, which the receiver may change.
struct RowReceiver {
  std::function<bool(uint32_t width, uint32_t height)> begin;
  std::function<void(std::span<uint8_t> rgb, AlphaView alpha)> row;
};

enum class RowRead { Done, NotStreamed };

// Reads an image file row by row through a small buffer, never holding the whole file or picture: the
// same pixels as import_from_path (colour profile applied, alpha split off), the same refusals with the
// same errors. Files whose rows cannot come out in order this way (interlaced PNG, a JPEG turned by its
// EXIF orientation or with four components, WebP, anything unusual) are NotStreamed before any row is
// handed over, so the caller decodes them whole. After a failure the rows handed over are worthless.
Result<RowRead> read_rows(const std::filesystem::path& path, const RowReceiver& receiver);

// Plane helpers (8-bit samples; a zero-sized input gives empty planes and no alpha).
std::vector<uint8_t> gray_to_rgb(std::span<const uint8_t> gray, uint32_t width, uint32_t height);
// The alpha plane is always kept (except for a zero-sized input).
std::pair<std::vector<uint8_t>, std::optional<std::vector<uint8_t>>> split_gray_alpha(
    std::span<const uint8_t> gray_alpha, uint32_t width, uint32_t height);
// The alpha plane is dropped when every pixel is fully opaque.
std::pair<std::vector<uint8_t>, std::optional<std::vector<uint8_t>>> split_rgba(std::span<const uint8_t> rgba,
                                                                                uint32_t width,
                                                                                uint32_t height);

// ---- Encoding -------------------------------------------------------------------------------------

inline AlphaView alpha_view(const std::optional<std::vector<uint8_t>>& alpha) {
  if (!alpha) return std::nullopt;
  return std::span<const uint8_t>(*alpha);
}

// Writes one PNG (RGBA with an alpha plane, else RGB) into the open file, syncs and closes it; the
// file's length in bytes.
Result<uint64_t> encode_png(UniqueFd file, const std::filesystem::path& path, std::span<const uint8_t> rgb,
                            AlphaView alpha, uint32_t width, uint32_t height);

// Writes one JPEG of the RGB plane into the open file, syncs and closes it; the file's length in bytes.
// (History thumbnails are written with it.)
Result<uint64_t> encode_jpeg_file(UniqueFd file, const std::filesystem::path& path,
                                  std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                  uint8_t quality);

// Display copies that the web view shows: at most this many pixels on the long side.
inline constexpr uint32_t kDisplayMaxSide = 4096;
// The size of the display copy of a width x height image.
std::pair<uint32_t, uint32_t> display_size(uint32_t width, uint32_t height);
// Writes (creating or replacing) the display copy of an image, downscaled to kDisplayMaxSide.
Result<> write_display_png(const std::filesystem::path& path, std::span<const uint8_t> rgb, AlphaView alpha,
                           uint32_t width, uint32_t height);

// Writes an export into the partial file (created exclusively), syncs it and publishes it under
// `final_path`, which is updated to the name actually used. The size of the written file.
// `partial_created` runs once the partial file exists and is this export's own: only from then on may
// a clean-up delete it (a partial file that was already there belongs to somebody else).
Result<uint64_t> write_export(std::filesystem::path& final_path, const std::filesystem::path& partial_path,
                              ImageFileFormat format, uint8_t quality, std::span<const uint8_t> rgb,
                              AlphaView alpha, uint32_t width, uint32_t height, bool white_background,
                              const std::function<void()>& partial_created = {});

// What an export request can be judged on before any work: the name (as reserve_export_paths judges
// it, E_WRITE_DENIED) and the WebP quality (libwebp takes 0..100, E_ENCODE_FAILED). Checked when the
// export is started, so a bad request costs no model run; publication checks again.
Result<> check_export_request(std::string_view name, ImageFileFormat format, uint8_t quality);
// The name alone, as every studio's export start judges it (E_WRITE_DENIED).
Result<> check_export_name(std::string_view name);

// WebP holds at most 16383 px per side; checked before an export job starts.
Result<> reject_webp_export(uint32_t width, uint32_t height);

// ---- Export names and publication ------------------------------------------------------------------

struct ExportPaths {
  std::filesystem::path final_path;
  std::filesystem::path partial_path;  // final file name + ".partial", same folder
};

std::filesystem::path export_partial_path(const std::filesystem::path& final_path);
// Neither the final name nor its partial name exists.
bool export_slot_free(const std::filesystem::path& final_path);
// The first free name among stem.ext, stem_2.ext ... stem_9999.ext in the folder. The name comes from
// the export dialog: an empty name, one containing "/", "\" or NUL, and "." or ".." are refused with
// E_WRITE_DENIED, so an export never lands outside the chosen folder.
Result<ExportPaths> reserve_export_paths(const std::filesystem::path& folder, std::string_view stem,
                                         std::string_view extension);
// Publishes the finished partial file under final_path, or under the next free name if that one was
// taken meanwhile (final_path is updated); an existing file is never overwritten.
Result<> commit_export_partial(const std::filesystem::path& partial_path, std::filesystem::path& final_path);
// The next candidate after a taken final name (photo_7.png -> photo_8.png, or the first free after it).
std::filesystem::path next_available_final_path(const std::filesystem::path& final_path);
// No space: E_DISK_FULL; permission denied: E_WRITE_DENIED; anything else: E_ENCODE_FAILED.
AppError map_commit_io(std::error_code error);

}  // namespace corvel::image

// Export names for all three studios: the default name the export dialog offers, the reservation of a
// free name in the export folder and the publication of a finished partial file under it. An existing
// file is never overwritten.
#include <cerrno>
#include <charconv>

#include "corvel/export_names.h"
#include "corvel/image.h"
#include "corvel/text.h"
#include "image_fs.h"
#include "image_internal.h"

namespace corvel {
namespace {

std::string_view strength_suffix(Strength strength) {
  switch (strength) {
    case Strength::Light:
      return "-light";
    case Strength::Medium:
      return "-medium";
    case Strength::Full:
      break;
  }
  return "";
}

std::string with_suffix(std::string_view stem, std::string_view word, std::string_view suffix = "") {
  std::string out(stem);
  out += '_';
  out += word;
  out += suffix;
  return out;
}

}  // namespace

std::string audio::default_export_name(std::string_view stem, const FeatureOptions& options) {
  using namespace options;
  if (options.get<Dereverb>()) return with_suffix(stem, "echo-removed");
  if (const auto* v = options.get<Vocals>()) {
    return with_suffix(stem, v->export_stem == VocalsExport::Music ? "no-vocals" : "vocals");
  }
  if (const auto* d = options.get<Denoise>())
    return with_suffix(stem, "denoise", strength_suffix(d->strength));
  if (options.get<Trim>()) return with_suffix(stem, "trim");
  // An audio workspace still holding the image studio's initial options.
  return with_suffix(stem, "export");
}

namespace image {
namespace {

constexpr uint32_t kLastNumber = 9999;
// libwebp refuses a quality above this.
constexpr uint8_t kWebpMaxQuality = 100;

std::filesystem::path numbered(const std::filesystem::path& folder, std::string_view base, uint64_t n,
                               std::string_view ext) {
  std::string name(base);
  name += '_';
  name += std::to_string(n);
  name += '.';
  name += ext;
  return folder / name;
}

// The number after a stem's last underscore, as an unsigned 32-bit decimal ("+" and leading zeros
// allowed); none for anything else.
std::optional<uint32_t> trailing_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The export dialog's name becomes one file name inside the chosen folder, never a path.
bool acceptable_export_name(std::string_view stem) {
  if (stem.empty() || stem == "." || stem == "..") return false;
  return stem.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string default_export_name(std::string_view stem, const FeatureOptions& options) {
  using namespace corvel::options;
  if (const auto* u = options.get<Upscale>()) {
    return with_suffix(stem, "upscale-" + std::string(to_string(u->scale)) + "x");
  }
  if (const auto* d = options.get<Denoise>())
    return with_suffix(stem, "denoise", strength_suffix(d->strength));
  if (const auto* s = options.get<Sharpen>())
    return with_suffix(stem, "sharpen", strength_suffix(s->strength));
  if (const auto* b = options.get<Deblur>()) return with_suffix(stem, "deblur", strength_suffix(b->strength));
  if (options.get<Trim>()) return with_suffix(stem, "trim");
  return audio::default_export_name(stem, options);
}

Result<> check_export_name(std::string_view name) {
  if (!acceptable_export_name(name)) return fail(AppError::make(ErrorCode::WriteDenied));
  return {};
}

Result<> check_export_request(std::string_view name, ImageFileFormat format, uint8_t quality) {
  if (auto named = check_export_name(name); !named) return named;
  if (format == ImageFileFormat::Webp && quality > kWebpMaxQuality) {
    return fail(AppError::make(ErrorCode::EncodeFailed));
  }
  return {};
}

std::filesystem::path export_partial_path(const std::filesystem::path& final_path) {
  const std::string name = final_path.filename().native();
  if (name.empty() || !text::is_utf8(name)) return final_path.parent_path() / "export.bin.partial";
  return final_path.parent_path() / (name + ".partial");
}

bool export_slot_free(const std::filesystem::path& final_path) {
  return !fs::exists(final_path) && !fs::exists(export_partial_path(final_path));
}

Result<ExportPaths> reserve_export_paths(const std::filesystem::path& folder, std::string_view stem,
                                         std::string_view extension) {
  if (!acceptable_export_name(stem)) return fail(AppError::make(ErrorCode::WriteDenied));
  std::filesystem::path chosen = folder / (std::string(stem) + "." + std::string(extension));
  if (!export_slot_free(chosen)) {
    for (uint32_t n = 2; n <= kLastNumber; ++n) {
      chosen = numbered(folder, stem, n, extension);
      if (export_slot_free(chosen)) break;
    }
    // With every number taken the last one is returned anyway; its publication then fails.
  }
  return ExportPaths{chosen, export_partial_path(chosen)};
}

std::filesystem::path next_available_final_path(const std::filesystem::path& final_path) {
  const std::filesystem::path folder = final_path.parent_path();
  const std::string ext_native = final_path.extension().native();
  std::string ext = ext_native.empty() ? "bin" : ext_native.substr(1);
  if (!text::is_utf8(ext)) ext = "bin";
  std::string stem = final_path.stem().native();
  if (stem.empty() || !text::is_utf8(stem)) stem = "export";

  std::string_view base = stem;
  uint64_t start = 2;  // 64 bits: the number after a stem may be the largest 32-bit value
  if (const size_t underscore = stem.rfind('_'); underscore != std::string::npos) {
    if (const auto n = trailing_number(std::string_view(stem).substr(underscore + 1))) {
      base = std::string_view(stem).substr(0, underscore);
      start = *n == 0 ? 2 : uint64_t{*n} + 1;
    }
  }
  if (start > kLastNumber) return numbered(folder, base, kLastNumber, ext);
  for (uint64_t i = start; i <= kLastNumber; ++i) {
    auto candidate = numbered(folder, base, i, ext);
    if (!fs::exists(candidate)) return candidate;
  }
  return numbered(folder, base, kLastNumber, ext);
}

AppError map_commit_io(std::error_code error) {
  if (error == std::errc::no_space_on_device) return AppError::make(ErrorCode::DiskFull);
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return AppError::make(ErrorCode::WriteDenied);
  }
  return AppError::make(ErrorCode::EncodeFailed);
}

Result<> commit_export_partial(const std::filesystem::path& partial_path, std::filesystem::path& final_path) {
  // Moves final_path on to the next candidate; false once "_9999" is reached and taken.
  const auto advance = [&final_path] {
    auto next = next_available_final_path(final_path);
    if (next == final_path) return false;
    final_path = std::move(next);
    return true;
  };
  for (;;) {
    while (fs::exists(final_path)) {
      if (!advance()) return fail(AppError::make(ErrorCode::EncodeFailed));
    }
    if (fs::ops().link(partial_path.c_str(), final_path.c_str()) == 0) {
      if (fs::ops().unlink(partial_path.c_str()) != 0) return fail(map_commit_io(fs::last_error()));
      return {};
    }
    int err = errno;
    if (err == EPERM || err == EOPNOTSUPP) {
      // Volumes without hard links (FAT and exFAT USB drives): a rename that refuses an existing
      // target keeps the never-overwrite promise.
      if (fs::ops().rename_noreplace(partial_path.c_str(), final_path.c_str()) == 0) return {};
      err = errno;
    }
    if (err != EEXIST) return fail(map_commit_io({err, std::system_category()}));
    if (!advance()) return fail(AppError::make(ErrorCode::EncodeFailed));
  }
}

}  // namespace image
}  // namespace corvel

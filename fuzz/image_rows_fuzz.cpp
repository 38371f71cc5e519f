// Image files read row by row (history thumbnails): the bytes of a file whose extension the first byte
// picks, read from a real file. Whatever the bytes, the rows must be the pixels of the whole-file
// decoder and a refusal must carry its error; any difference stops the run.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "corvel/image.h"
#include "fuzz_target.h"

namespace {

namespace image = corvel::image;

// A scratch folder for the program's run, removed when it ends.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "corvel-rows-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    path = name;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& folder() {
  static const ScratchFolder scratch;
  return scratch.path;
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "rows differ from the whole-file decoder: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr image::ImageFileFormat kFormats[] = {image::ImageFileFormat::Jpeg, image::ImageFileFormat::Png,
                                                 image::ImageFileFormat::Webp};
  const auto format = kFormats[data[0] % 3];
  const std::filesystem::path file =
      folder() / (std::string("input.") + std::string(image::extension(format)));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }

  std::vector<uint8_t> rgb, alpha;
  bool any_alpha = false;
  uint32_t width = 0;
  const image::RowReceiver receiver{
      .begin = [&](uint32_t w, uint32_t) { return width = w, true; },
      .row =
          [&](std::span<uint8_t> row, image::AlphaView row_alpha) {
            rgb.insert(rgb.end(), row.begin(), row.end());
            if (row_alpha) {
              alpha.insert(alpha.end(), row_alpha->begin(), row_alpha->end());
              any_alpha = true;
            } else {
              alpha.insert(alpha.end(), width, 255);
            }
          },
  };
  const auto read = image::read_rows(file, receiver);
  if (read && *read == image::RowRead::NotStreamed) return 0;

  const auto whole = image::decode_image({data + 1, size - 1}, format);
  if (!read) {
    if (whole) differ("refused a file the decoder takes");
    if (whole.error().code != read.error().code) differ("another error");
    return 0;
  }
  // The whole picture may not fit where its rows did.
  if (!whole && whole.error().code == corvel::ErrorCode::TooLarge) return 0;
  if (!whole) differ("took a file the decoder refuses");
  if (rgb != whole->rgb) differ("other colours");
  if (any_alpha != whole->alpha.has_value() || (whole->alpha && alpha != *whole->alpha))
    differ("other alpha");
  return 0;
}

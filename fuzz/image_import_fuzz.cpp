// Image import: the bytes of a file the user chose, decoded by the format its extension names (the
// first byte picks it here).
#include "corvel/image.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvel::image::ImageFileFormat;
  if (size == 0) return 0;
  constexpr ImageFileFormat kFormats[] = {ImageFileFormat::Jpeg, ImageFileFormat::Png, ImageFileFormat::Webp};
  const auto format = kFormats[data[0] % 3];
  (void)corvel::image::decode_image({data + 1, size - 1}, format);
  return 0;
}

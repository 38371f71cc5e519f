/*
 * Unpacks a Brotli-compressed embedded asset into a string of its recorded size, giving nothing
 * when decoding fails or the output has any other length.
 */
#include "corvel/shell/web_assets.h"

#include <brotli/decode.h>

namespace corvel::shell {

std::optional<std::string> decompress(const WebAsset& asset) {
  std::string bytes(asset.size, '\0');
  size_t size = bytes.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return bytes;
}

}  // namespace corvel::shell

// Fuzz target: the model archive reader and the denoiser's configuration reader on arbitrary bytes.
// Every member view must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "corvel/df_config.h"
#include "corvel/model_tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> archive(reinterpret_cast<const std::byte*>(data), size);
  if (auto members = corvel::audio::tar_members(archive)) {
    for (const auto& member : *members) {
      if (!member.data.empty() && (member.data.data() < archive.data() ||
                                   member.data.data() + member.data.size() > archive.data() + size)) {
        std::abort();
      }
    }
  }
  if (auto artifact = corvel::audio::parse_dfn3_tar(archive)) {
    (void)corvel::audio_dfn::parse_df_config_full(artifact->config);
  }
  (void)corvel::audio_dfn::parse_df_config_full(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

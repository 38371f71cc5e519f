// The speech denoiser's "config.ini" as it arrives inside a downloaded model archive.
#include "corvel/df_config.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = corvel::fuzz::text(data, size);
  (void)corvel::audio_dfn::parse_df_config(text);
  (void)corvel::audio_dfn::parse_df_config_full(text);
  return 0;
}

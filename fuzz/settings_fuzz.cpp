// The settings file as the program reads it at start-up.
#include "corvel/settings.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto raw = corvel::SettingsRaw::parse(corvel::fuzz::text(data, size));
  if (raw) (void)corvel::Settings::from_raw(std::move(*raw)).to_file_json().dump();
  return 0;
}

// A model manifest given from outside.
#include "corvel/models.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto manifest = corvel::models::Manifest::parse(corvel::fuzz::text(data, size));
  if (manifest) (void)manifest->to_text();
  return 0;
}

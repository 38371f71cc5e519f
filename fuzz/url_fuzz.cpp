// Addresses the program handles itself. What the parser writes back must read the same again.
#include <cstdlib>

#include "corvel/url.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto url = corvel::url::parse(corvel::fuzz::text(data, size));
  if (!url) return 0;
  const std::string written = url->serialize();
  const auto again = corvel::url::parse(written);
  if (!again || again->serialize() != written) std::abort();
  return 0;
}

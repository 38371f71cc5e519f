// The export history file ("exports.json") as the program reads it at start-up.
#include "corvel/history.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto entries = corvel::history::parse_history(corvel::fuzz::text(data, size));
  if (entries) {
    for (const auto& entry : *entries) (void)entry.to_json().dump();
  }
  return 0;
}

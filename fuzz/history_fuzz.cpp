// The export history file ("exports.json") as the program reads it at start-up, and its backups as the
// thumbnail sweep reads them.
#include "corvel/history.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = corvel::fuzz::text(data, size);
  const auto entries = corvel::history::parse_history(text);
  if (entries) {
    for (const auto& entry : *entries) (void)entry.to_json().dump();
  }
  (void)corvel::history::backup_entry_ids(text);
  return 0;
}

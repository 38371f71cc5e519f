// The service's answer to the update check, read as the HTTP client reads every JSON reply.
#include "corvel/strict_json.h"
#include "corvel/update.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reply = corvel::json::parse_strict(corvel::fuzz::text(data, size));
  if (!reply) return 0;
  for (const auto platform : {corvel::update::Platform::MacOS, corvel::update::Platform::Windows}) {
    (void)corvel::update::forced_update_from_response(*reply, "0.9.2", platform).info.to_json().dump();
  }
  return 0;
}

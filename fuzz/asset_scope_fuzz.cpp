// Paths the web view asks to load. Whatever the spelling, a file served lies inside the allowed folder.
#include <cstdlib>
#include <filesystem>

#include "corvel/app/asset_scope.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path allowed = std::filesystem::canonical("/usr/share");
  const auto served = corvel::app::asset_in_scope(corvel::fuzz::text(data, size), {allowed}, {});
  if (!served) return 0;
  const std::string text = served->string();
  if (!text.starts_with(allowed.string() + "/") || text.find("/../") != std::string::npos) std::abort();
  return 0;
}

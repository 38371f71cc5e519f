// A request for a local file as the window and its media server read it: the address (from the page,
// or from any local process for the media server) and its "Range" header. First line: the header;
// the rest: the address.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvel/shell/asset_rules.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = corvel::fuzz::text(data, size);
  const auto cut = input.find('\n');
  const std::string_view header = input.substr(0, cut);
  const std::string_view uri = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  for (const uint64_t file_size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{1} << 40}) {
    const auto answer = corvel::shell::parse_range(header, file_size);
    if (const auto* range = std::get_if<corvel::shell::ByteRange>(&answer)) {
      if (range->first > range->last || range->last >= file_size) std::abort();
    }
  }
  (void)corvel::shell::asset_request_path(uri);
  // The page's address for any path keeps the whole path in its encoded part: no separator, query or
  // fragment of the path can cut it short.
  const std::string address = corvel::shell::asset_uri_for_path(std::filesystem::path(std::string(uri)));
  const auto encoded = corvel::shell::asset_request_path(address);
  if (!encoded || encoded->find_first_of("/?#") != std::string_view::npos) std::abort();
  (void)corvel::shell::app_file_key(uri);
  return 0;
}

// A command's request as the web view hands it over: read as every request record and as a feature
// choice, and, when it reads, written back.
#include "corvel/app/requests.h"
#include "corvel/strict_json.h"
#include "fuzz_target.h"

namespace {

template <typename... Records>
void read_as(const corvel::contract::Json& value) {
  ((void)Records::read(value), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = corvel::json::parse_strict(corvel::fuzz::text(data, size));
  if (!value) return 0;
  namespace c = corvel::contract;
  read_as<c::CheckFileRequest, c::ImportRequest, c::ResolveImportRequest, c::HistoryOpenRequest,
          c::SetFeatureRequest, c::PreviewRequest, c::FrameRequest, c::ExportRequest, c::AudioPeaksRequest,
          c::SetTrimPauseRequest, c::ModuleRequest, c::IdRequest, c::FileIdRequest, c::JobIdRequest,
          c::ModelRequest, c::UrlRequest, c::QuitRequest>(*value);
  if (auto options = c::FeatureOptions::read(*value)) (void)options->to_engine().to_json().dump();
  return 0;
}

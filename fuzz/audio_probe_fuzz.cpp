// ffprobe's JSON report of a recording, as the Audio studio checks it against its limits. The container
// is decided from the report and the file's extension together, so each report is read under every
// extension the studio takes and under none.
#include <array>
#include <filesystem>

#include "corvel/audio_probe.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Paths that name no file, so the size look-up fails the same way on every run.
  static const std::array<std::filesystem::path, 5> kRecordings = {
      "/nonexistent-corvel-fuzz/take.wav", "/nonexistent-corvel-fuzz/take.flac",
      "/nonexistent-corvel-fuzz/take.mp3", "/nonexistent-corvel-fuzz/take.M4A",
      "/nonexistent-corvel-fuzz/take"};
  const auto report = corvel::fuzz::text(data, size);
  for (const auto& path : kRecordings) (void)corvel::audio::parse_probe(path, report);
  return 0;
}

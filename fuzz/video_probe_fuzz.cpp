// ffprobe's JSON report of a video, as the Video studio checks it against its limits. The report comes
// from a child process reading a file the user chose: its content is the file's to decide.
#include <filesystem>
#include <span>

#include "corvel/video.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A path that names no file, so the size look-up fails the same way on every run.
  static const std::filesystem::path kVideo = "/nonexistent-corvel-fuzz/clip.mp4";
  (void)corvel::video::parse_probe(kVideo, std::span<const uint8_t>(data, size));
  return 0;
}

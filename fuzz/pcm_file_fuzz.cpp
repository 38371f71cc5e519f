// A raw PCM working file (32-bit float samples, one or two channels) as the Audio studio reads it back:
// whole, mixed to mono, and block by block. The readers take a path, so each input is written to one
// private file that lives as long as the run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvel/audio_pcm.h"
#include "fuzz_target.h"

namespace {

class ScratchFile {
 public:
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-fuzz-pcm-XXXXXX").string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) std::abort();
    path_ = pattern;
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::filesystem::path& hold(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    for (size_t at = 0; at < size;) {
      const ssize_t n = ::pwrite(fd_, data + at, size - at, static_cast<off_t>(at));
      if (n <= 0) std::abort();
      at += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile scratch;
  const auto& path = scratch.hold(data, size);
  namespace audio = corvel::audio;
  for (uint32_t channels : {1u, 2u}) {
    const auto whole = audio::read_pcm_f32_cancellable(path, channels, nullptr);
    // A file is read whole or refused: whole samples, whole frames, nothing more nor less.
    if (whole && (whole->size() * sizeof(float) != size || whole->size() % channels != 0)) std::abort();
    const auto mono = audio::read_mono_cancellable(path, channels, nullptr);
    if (whole.has_value() != mono.has_value()) std::abort();
    if (mono && mono->size() != whole->size() / channels) std::abort();
    auto blocks = audio::MonoBlocks::open(path, channels, 509);
    if (!blocks) std::abort();
    size_t frames = 0;
    for (;;) {
      const auto block = blocks->next(nullptr);
      if (!block || block->empty()) break;
      frames += block->size();
    }
    if (mono && frames != mono->size()) std::abort();
  }
  return 0;
}

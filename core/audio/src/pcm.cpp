/*
 * Handles raw working files of interleaved 32-bit floats and their mono mixes. WorkingFolder and
 * OwnedFile remove their folder or file when destroyed, unless they have been emptied. The
 * readers, writers and copiers move samples in fixed blocks and check the cancel flag between
 * blocks. MonoBlocks streams a file as successive mono blocks, and the mix functions average each
 * frame's channels.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "corvel/audio_pcm.h"
#include "corvel/platform/memory_policy.h"
#include "image_fs.h"
#include "temp_file.h"

namespace corvel::audio {
namespace {

// Samples are written and read as the host's own floats, so files are little-endian only on
// little-endian hosts; other hosts fail to build.
static_assert(std::endian::native == std::endian::little, "raw PCM files are little-endian floats");

constexpr size_t kReadBlock = 65536;

std::unexpected<JobFailure> corrupt() { return job_failed(AppError::make(ErrorCode::CorruptFile)); }
std::unexpected<JobFailure> write_denied() { return job_failed(AppError::make(ErrorCode::WriteDenied)); }

// A working file opened for reading: a regular file only, never waiting on a pipe or device. Its length
// in bytes beside it.
std::optional<std::pair<UniqueFd, uint64_t>> open_working_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair(std::move(file), static_cast<uint64_t>(st.st_size));
}

struct Filled {
  size_t bytes = 0;
  bool ended = false;  // the file ended before the block was full
};

// Reads until `size` bytes are in or the file ends; none on a read error.
std::optional<Filled> fill_block(int fd, uint8_t* data, size_t size) {
  const auto got = file_io::read_up_to(fd, {reinterpret_cast<char*>(data), size});
  if (!got) return std::nullopt;
  return Filled{*got, *got < size};
}

// Mixes frames [first, last) of `samples` into `out` (already sized).
void mix_frames(const float* samples, uint32_t channels, size_t first, size_t last, float* out) {
  if (channels == 2) {
    // The common stereo case, written out so that it runs at memory speed.
    for (size_t f = first; f < last; ++f) out[f] = (0.0f + samples[2 * f] + samples[2 * f + 1]) / 2.0f;
    return;
  }
  const auto divisor = static_cast<float>(channels);
  // Sums the channels in float and divides by the channel count.
  for (size_t f = first; f < last; ++f) {
    float sum = 0.0f;
    const float* frame = samples + f * channels;
    for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
    out[f] = sum / divisor;
  }
}

}  // namespace

Result<WorkingFolder> WorkingFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
  auto made = create_temp_folder_in(parent, prefix);
  // Any failure to create the folder is reported as WriteDenied.
  if (!made) return fail(AppError::make(ErrorCode::WriteDenied));
  return WorkingFolder(std::move(*made));
}

WorkingFolder& WorkingFolder::operator=(WorkingFolder&& other) noexcept {
  if (this != &other) {
    // Moving *this into `old` makes old's destructor remove this object's previous folder before
    // it takes the other's path.
    WorkingFolder old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

WorkingFolder::~WorkingFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    // The file held until now is unlinked first. The moved-from object is left empty, so its
    // destructor unlinks nothing.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

OwnedFile::~OwnedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

JobResult<std::vector<float>> read_pcm_f32_cancellable(const std::filesystem::path& path, uint32_t channels,
                                                       const CancelFlag& cancel) {
  auto opened = open_working_file(path);
  if (!opened) return corrupt();
  std::vector<float> samples;
  // Sized once from the file's length, with room for the block whose read finds the end: growing by
  // doubling would hold two copies of a long recording.
  constexpr size_t kBlockSamples = kReadBlock / sizeof(float);
  // For a 1,000,000-byte file this reserves 250,000 + 16,384 floats. The extra block lets the
  // final resize, before the read that finds the end, stay within capacity.
  samples.reserve(static_cast<size_t>(opened->second / sizeof(float)) + kBlockSamples);
  platform::advise_large_buffer(samples.data(), samples.capacity() * sizeof(float));
  // Each block is read straight into the end of the list.
  for (;;) {
    if (is_cancelled(cancel)) return job_cancelled();
    const size_t old = samples.size();
    // The block is grown, read into in place, and then shrunk to the whole floats that actually
    // arrived.
    samples.resize(old + kBlockSamples);
    const auto filled =
        fill_block(opened->first.get(), reinterpret_cast<uint8_t*>(samples.data() + old), kReadBlock);
    // A partial float can only come from the file's last block, and it marks the file corrupt.
    if (!filled || filled->bytes % sizeof(float) != 0) return corrupt();
    samples.resize(old + filled->bytes / sizeof(float));
    if (filled->ended) break;
  }
  // Zero channels, or a sample count that is not a whole number of frames, is corrupt.
  if (channels == 0 || samples.size() % channels != 0) return corrupt();
  return samples;
}

JobResult<> write_pcm_f32_cancellable(const std::filesystem::path& path, std::span<const float> samples,
                                      const CancelFlag& cancel) {
  // O_TRUNC overwrites any earlier file at this path.
  UniqueFd file(image::fs::ops().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!file) return write_denied();
  image::fs::BufferedWriter out(std::move(file));
  for (size_t at = 0; at < samples.size(); at += kCancelBlock) {
    if (is_cancelled(cancel)) return job_cancelled();
    const auto chunk = samples.subspan(at, std::min(kCancelBlock, samples.size() - at));
    // A nonzero return from write or flush is treated as failure.
    if (out.write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size_bytes()}))
      return write_denied();
  }
  if (out.flush()) return write_denied();
  // release() hands back the descriptor so that close's result can be checked too.
  if (out.release().close() != 0) return write_denied();
  if (is_cancelled(cancel)) return job_cancelled();
  return {};
}

JobResult<std::vector<float>> copy_pcm_cancellable(std::span<const float> samples, const CancelFlag& cancel) {
  std::vector<float> copy;
  copy.reserve(samples.size());
  // Copies in kCancelBlock chunks only so that cancellation is noticed during long copies.
  for (size_t at = 0; at < samples.size(); at += kCancelBlock) {
    if (is_cancelled(cancel)) return job_cancelled();
    const auto chunk = samples.subspan(at, std::min(kCancelBlock, samples.size() - at));
    copy.insert(copy.end(), chunk.begin(), chunk.end());
  }
  if (is_cancelled(cancel)) return job_cancelled();
  return copy;
}

JobResult<std::vector<float>> read_mono_cancellable(const std::filesystem::path& path, uint32_t channels,
                                                    const CancelFlag& cancel) {
  // Mono files skip the mixer and are read whole.
  if (channels == 1) return read_pcm_f32_cancellable(path, channels, cancel);  // its own mono mix
  auto blocks = MonoBlocks::open(path, channels, kCancelBlock);
  if (!blocks) return std::unexpected(blocks.error());
  std::vector<float> mono;
  // Sized once from the file's length: growing by doubling would hold two copies of a long recording.
  mono.reserve(blocks->frames_hint());
  platform::advise_large_buffer(mono.data(), mono.capacity() * sizeof(float));
  for (;;) {
    auto block = blocks->next(cancel);
    if (!block) return std::unexpected(block.error());
    // The first empty block marks the end of the file.
    if (block->empty()) return mono;
    mono.insert(mono.end(), block->begin(), block->end());
  }
}

// raw_ holds one block of interleaved samples. mono_ is allocated only for multichannel files,
// since mono blocks are returned straight from raw_.
MonoBlocks::MonoBlocks(UniqueFd file, uint32_t channels, size_t block_frames, uint64_t hint)
    : file_(std::move(file)),
      channels_(channels),
      hint_(hint),
      raw_(block_frames * channels),
      mono_(channels > 1 ? block_frames : 0) {}

JobResult<MonoBlocks> MonoBlocks::open(const std::filesystem::path& path, uint32_t channels,
                                       size_t block_frames) {
  if (channels == 0) return corrupt();
  auto opened = open_working_file(path);
  if (!opened) return corrupt();
  // Frames expected from the file's length: 960,000 bytes of stereo give 120,000.
  const uint64_t hint = opened->second / sizeof(float) / channels;
  return MonoBlocks(std::move(opened->first), channels, std::max<size_t>(block_frames, 1), hint);
}

JobResult<std::span<const float>> MonoBlocks::next(const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return job_cancelled();
  // Once the short final block has been returned, every later call gives an empty span.
  if (ended_) return std::span<const float>();
  // A block is filled whole unless the file ends, so only the last one can end inside a frame.
  const auto filled =
      fill_block(file_.get(), reinterpret_cast<uint8_t*>(raw_.data()), raw_.size() * sizeof(float));
  const size_t frame_bytes = size_t{channels_} * sizeof(float);
  if (!filled || filled->bytes % frame_bytes != 0) return corrupt();
  ended_ = filled->ended;
  const size_t frames = filled->bytes / frame_bytes;
  // The returned span points into raw_ or mono_, and the next call overwrites it.
  if (channels_ == 1) return std::span<const float>(raw_.data(), frames);  // its own mono mix
  mix_frames(raw_.data(), channels_, 0, frames, mono_.data());
  return std::span<const float>(mono_.data(), frames);
}

JobResult<std::vector<float>> mono_mix_cancellable(std::span<const float> samples, uint32_t channels,
                                                   const CancelFlag& cancel) {
  // Zero channels is treated as one. A trailing partial frame is dropped: 7 stereo samples give 3
  // frames.
  channels = std::max(channels, 1u);
  if (samples.empty()) return std::vector<float>();
  const size_t frames = samples.size() / channels;
  std::vector<float> mono(frames);
  for (size_t at = 0; at < frames; at += kCancelBlock) {
    if (is_cancelled(cancel)) return job_cancelled();
    mix_frames(samples.data(), channels, at, std::min(frames, at + kCancelBlock), mono.data());
  }
  return mono;
}

std::vector<float> mono_mix(std::span<const float> samples, uint32_t channels) {
  channels = std::max(channels, 1u);
  std::vector<float> mono(samples.size() / channels);
  mix_frames(samples.data(), channels, 0, mono.size(), mono.data());
  return mono;
}

}  // namespace corvel::audio

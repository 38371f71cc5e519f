// The raw working form of every recording, processed result and stem: a headerless file of
// interleaved little-endian 32-bit float samples (full scale ±1.0) at the recording's own rate, with
// one or two channels. Rate and channel count travel beside the file, never in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/file_io.h"
#include "corvel/jobs.h"

namespace corvel::audio {

// Long loops look at the job's cancel flag once per block of this many samples or frames.
inline constexpr size_t kCancelBlock = 16384;

// True once the job's cancel flag is set (an absent flag is never set).
inline bool is_cancelled(const CancelFlag& cancel) {
  return cancel && cancel->load(std::memory_order_acquire);
}

// A file deleted when the guard is dropped, unless it was kept.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedFile(OwnedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile();

  const std::filesystem::path& path() const { return path_; }
  // The file stays; the guard forgets it.
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// A working folder in the temp folder, deleted with everything in it when the guard is dropped.
class WorkingFolder {
 public:
  // "<prefix>" and six random letters or digits inside `parent`. Cannot be created: E_WRITE_DENIED.
  static Result<WorkingFolder> create(const std::filesystem::path& parent, std::string_view prefix);
  WorkingFolder(WorkingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkingFolder& operator=(WorkingFolder&& other) noexcept;
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit WorkingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// An imported recording: its raw PCM, the 16-bit WAV the interface plays and the peaks file, in a
// working folder that lives as long as some holder keeps the handle.
struct PcmAsset {
  std::shared_ptr<const WorkingFolder> dir;
  std::filesystem::path pcm;    // "<id>-source.pcm"
  std::filesystem::path wav;    // "<id>-source.wav"
  std::filesystem::path peaks;  // "<id>-source-peaks.json", its picture beside it
  uint64_t frames = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;  // 1 or 2
};

// Reads a whole raw PCM file in 64 KiB blocks. Unreadable, not whole samples or not whole frames of
// `channels`: E_CORRUPT_FILE.
JobResult<std::vector<float>> read_pcm_f32_cancellable(const std::filesystem::path& path, uint32_t channels,
                                                       const CancelFlag& cancel);

// Creates or truncates the file and writes the samples (not synced: working files). Cannot be
// written: E_WRITE_DENIED; a partly written file is left to the folder that holds it.
JobResult<> write_pcm_f32_cancellable(const std::filesystem::path& path, std::span<const float> samples,
                                      const CancelFlag& cancel);

JobResult<std::vector<float>> copy_pcm_cancellable(std::span<const float> samples, const CancelFlag& cancel);

// The mean of each frame's channels (two channels in antiphase cancel); a trailing incomplete frame is
// ignored. `channels` is at least 1.
JobResult<std::vector<float>> mono_mix_cancellable(std::span<const float> samples, uint32_t channels,
                                                   const CancelFlag& cancel);
std::vector<float> mono_mix(std::span<const float> samples, uint32_t channels);
// Reads a working file and mixes it to mono block by block, so a long recording is held only once, as
// mono. Failures as read_pcm_f32_cancellable's.
JobResult<std::vector<float>> read_mono_cancellable(const std::filesystem::path& path, uint32_t channels,
                                                    const CancelFlag& cancel);

// A working file read front to back as its mono mix, one block of whole frames at a time, for work that
// needs each sample once (the pause walk) and must not hold an hour of interleaved samples for it.
class MonoBlocks {
 public:
  // Not a regular file, or no channels: E_CORRUPT_FILE. `block_frames` is at least 1.
  static JobResult<MonoBlocks> open(const std::filesystem::path& path, uint32_t channels,
                                    size_t block_frames);
  // The frame count the file's length promises when opened (the file is still read to its end).
  uint64_t frames_hint() const { return hint_; }
  // The next block_frames mono samples, fewer only in the last block, empty at the end. Unreadable, or a
  // file that ends inside a sample or a frame: E_CORRUPT_FILE.
  JobResult<std::span<const float>> next(const CancelFlag& cancel);

 private:
  MonoBlocks(UniqueFd file, uint32_t channels, size_t block_frames, uint64_t hint);
  UniqueFd file_;
  uint32_t channels_ = 1;
  uint64_t hint_ = 0;
  bool ended_ = false;
  std::vector<float> raw_;  // interleaved, as read
  std::vector<float> mono_;
};

}  // namespace corvel::audio

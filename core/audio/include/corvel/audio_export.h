// Audio exports: the final samples of a job become a WAV, FLAC, MP3 or M4A file in the user's export
// folder, under a name that never overwrites a file. The rules (codecs, sample formats, space needed,
// ffmpeg's arguments) are pure functions; the export itself runs on the job's worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvel/audio_probe.h"
#include "corvel/audio_tools.h"
#include "corvel/errors.h"
#include "corvel/ffmpeg.h"
#include "corvel/jobs.h"
#include "corvel/types.h"

namespace corvel::audio {

// 128, 192, 256 or 320 kbit/s; checked for every format, also those that do not use it.
bool valid_bitrate(uint32_t kbps);

// The WAV sample codec for a source: "pcm_f32le" for float PCM, else 32-, 24- or 16-bit integers.
std::string_view wav_codec(uint32_t bits, bool is_float);
// FLAC's sample format: "s32" above 23 bits, else "s16".
std::string_view flac_sample_format(uint32_t bits);
// The output arguments of one format ("-f", "wav", "-c:a", ...).
std::vector<std::string> format_arguments(AudioExportFormat format, uint32_t bits, bool is_float,
                                          uint32_t kbps);
// ffmpeg's encode: the raw PCM input, metadata and chapters cleared, the format's arguments, "-y" and
// the output (a placeholder the export created exclusively).
ffmpeg::Command encode_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& pcm_path,
                               uint32_t sample_rate, uint32_t channels, uint32_t bits, bool is_float,
                               AudioExportFormat format, uint32_t kbps,
                               const std::filesystem::path& output_path);

// Bytes an export needs, a fifth above the estimates: on the export folder's volume and on the temp
// folder's volume.
struct ExportSpaceNeed {
  uint64_t export_bytes = 0;
  uint64_t temp_bytes = 0;
  bool operator==(const ExportSpaceNeed&) const = default;
};
ExportSpaceNeed export_space_need(const AudioInfo& info, AudioExportFormat format, uint32_t kbps);

// E_DISK_FULL when either volume is too small or its free space cannot be read. Checked before an
// export job starts; `free_space` defaults to the platform's reading.
Result<> preflight_export_space(const AudioInfo& info, AudioExportFormat format, uint32_t kbps,
                                const std::filesystem::path& export_folder,
                                const std::filesystem::path& temp_folder,
                                const FreeSpaceReader& free_space = {});

// Encodes a raw PCM file into `output_path` (which exists: the export's placeholder).
JobResult<> encode_from_pcm(const AudioTools& tools, const std::filesystem::path& pcm_path,
                            uint32_t sample_rate, uint32_t channels, uint32_t bits, bool is_float,
                            AudioExportFormat format, uint32_t kbps, const std::filesystem::path& output_path,
                            const CancelFlag& cancel);

// Writes the samples (interleaved, `info`'s working channels) as an export named after `stem` in the
// export folder and returns the path it was published under. Nothing is ever overwritten; a failed
// or cancelled export leaves neither its partial file nor its "audio-export-" working folder.
JobResult<std::filesystem::path> export_audio_in_temp(const AudioTools& tools, std::span<const float> samples,
                                                      const AudioInfo& info, AudioExportFormat format,
                                                      uint32_t kbps,
                                                      const std::filesystem::path& export_folder,
                                                      std::string_view stem, const CancelFlag& cancel,
                                                      const std::filesystem::path& temp_folder);

}  // namespace corvel::audio

/*
 * Estimates the disk space an audio export needs, checks it on the export and temp volumes, and
 * then runs the export. The export claims a final name with an exclusively created partial file.
 * It then writes the samples as raw float PCM into a temporary working folder and has ffmpeg
 * encode that PCM into the partial. Last, it syncs the partial and commits it under the final
 * name. Order matters: the name is claimed before any encoding, the working folder is removed once
 * the encoder returns, and cancellation is checked a last time before the commit.
 */
#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "corvel/audio_export.h"
#include "corvel/audio_pcm.h"
#include "corvel/image.h"
#include "corvel/platform/free_space.h"
#include "corvel/settings.h"
#include "image_fs.h"

namespace corvel::audio {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Clamps to the uint64_t range. The negated comparison sends NaN, zero and negatives to 0. The
// literal rounds to 2^64 as a double, so every value at or past it gives the maximum.
uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return kU64Max;
  return static_cast<uint64_t>(v);
}

// Gives the maximum instead of wrapping: a = max - 1 and b = 2 yield max.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// A fifth more than the estimate, rounded up.
uint64_t with_margin(uint64_t n) { return add_saturating(n, n / 5 + (n % 5 != 0)); }

// Bytes per stored sample: 32 bits or more give 4, 24 to 31 give 3, and anything lower (8-bit
// included) is counted as 2.
uint32_t bytes_per_sample(uint32_t bits) { return bits > 31 ? 4 : bits > 23 ? 3 : 2; }

}  // namespace

// These four rates are the only ones accepted; export_audio_in_temp refuses any other before
// touching the disk.
bool valid_bitrate(uint32_t kbps) { return kbps == 128 || kbps == 192 || kbps == 256 || kbps == 320; }

// Float input is always written as 32-bit float, whatever `bits` says. Integer input uses the same
// thresholds as bytes_per_sample, so the WAV estimate and the codec agree.
std::string_view wav_codec(uint32_t bits, bool is_float) {
  if (is_float) return "pcm_f32le";
  if (bits > 31) return "pcm_s32le";
  if (bits > 23) return "pcm_s24le";
  return "pcm_s16le";
}

// Only two FLAC sample formats are chosen here, so a 24-bit source is encoded as s32.
std::string_view flac_sample_format(uint32_t bits) { return bits > 23 ? "s32" : "s16"; }

// `kbps` only matters for MP3 and M4A, as e.g. "192k". M4a breaks out to the return after the
// switch, and so would any value outside the listed cases. That return picks the ipod muxer with
// AAC, and +faststart puts the index at the front of the file.
std::vector<std::string> format_arguments(AudioExportFormat format, uint32_t bits, bool is_float,
                                          uint32_t kbps) {
  const std::string rate = std::to_string(kbps) + "k";
  switch (format) {
    case AudioExportFormat::Wav:
      return {"-f", "wav", "-c:a", std::string(wav_codec(bits, is_float))};
    case AudioExportFormat::Flac:
      return {"-f", "flac", "-c:a", "flac", "-sample_fmt", std::string(flac_sample_format(bits))};
    case AudioExportFormat::Mp3:
      return {"-f", "mp3", "-c:a", "libmp3lame", "-b:a", rate};
    case AudioExportFormat::M4a:
      break;
  }
  return {"-f", "ipod", "-c:a", "aac", "-b:a", rate, "-movflags", "+faststart"};
}

ffmpeg::Command encode_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& pcm_path,
                               uint32_t sample_rate, uint32_t channels, uint32_t bits, bool is_float,
                               AudioExportFormat format, uint32_t kbps,
                               const std::filesystem::path& output_path) {
  auto c = ffmpeg::command(ffmpeg);
  // These options come before input() because ffmpeg applies them to the next input: they describe
  // a headerless stream of interleaved little-endian floats at this channel count and rate.
  c.args_add({"-f", "f32le", "-ac", std::to_string(channels), "-ar", std::to_string(sample_rate)});
  c.input(pcm_path);
  // The encoder reads only the raw samples; metadata and chapters are cleared all the same.
  c.args_add({"-map_metadata", "-1", "-map_chapters", "-1"});
  for (const auto& a : format_arguments(format, bits, is_float, kbps)) c.arg(a);
  // -y is required because the output path is the partial file that export_audio_in_temp has
  // already created empty.
  return c.arg("-y").arg(output_path);
}

// With 192 kbps MP3 for 60 s: 60·192·1000/8 = 1,440,000, plus 4096 = 1,444,096, plus a rounded-up
// fifth (288,820) = 1,732,916 export bytes. For temp space at 48 kHz stereo for 60 s: (48000 +
// 480000 + 48000)·60·4 = 138,240,000, plus 1 MiB = 139,288,576, plus a fifth = 167,146,292.
ExportSpaceNeed export_space_need(const AudioInfo& info, AudioExportFormat format, uint32_t kbps) {
  const double duration = info.duration;
  const double rate = info.sample_rate;
  const double channels = info.working_channels;
  double estimate = 0.0;
  if (format == AudioExportFormat::Mp3 || format == AudioExportFormat::M4a) {
    estimate = duration * kbps * 1000.0 * 0.125;
  } else {
    // FLAC is estimated as if it did not compress.
    estimate = bytes_per_sample(info.bits) * (duration * rate * channels);
  }
  ExportSpaceNeed need;
  need.export_bytes = with_margin(add_saturating(saturating_u64(std::trunc(estimate)), 4096));
  // The samples, their raw working copy and the model runs' resampled copies.
  const double working = std::ceil(duration * (rate + 5.0 * channels * rate + 48000.0) * 4.0);
  need.temp_bytes = with_margin(add_saturating(saturating_u64(working), 1'048'576));
  return need;
}

Result<> preflight_export_space(const AudioInfo& info, AudioExportFormat format, uint32_t kbps,
                                const std::filesystem::path& export_folder,
                                const std::filesystem::path& temp_folder, const FreeSpaceReader& free_space) {
  // An empty reader falls back to the platform's free_space query.
  const FreeSpaceReader& read = free_space ? free_space : FreeSpaceReader(&platform::free_space);
  const ExportSpaceNeed need = export_space_need(info, format, kbps);
  // An export folder that does not exist yet is measured on its nearest existing parent (the volume
  // it will be created on), like the image export's folder.
  const auto export_free = read(export_folder);
  // A volume whose free space cannot be read counts as full, just like one with too little room.
  // The two volumes are checked separately, even when they are the same one.
  if (!export_free || *export_free < need.export_bytes) return fail(AppError::make(ErrorCode::DiskFull));
  const auto temp_free = read(temp_folder);
  if (!temp_free || *temp_free < need.temp_bytes) return fail(AppError::make(ErrorCode::DiskFull));
  return {};
}

}  // namespace corvel::audio

namespace corvel::audio {

JobResult<> encode_from_pcm(const AudioTools& tools, const std::filesystem::path& pcm_path,
                            uint32_t sample_rate, uint32_t channels, uint32_t bits, bool is_float,
                            AudioExportFormat format, uint32_t kbps, const std::filesystem::path& output_path,
                            const CancelFlag& cancel) {
  // Cancellation is checked once here; after launch, run_audio_ffmpeg gets the same flag.
  if (is_cancelled(cancel)) return job_cancelled();
  return run_audio_ffmpeg(encode_command(tools.ffmpeg, pcm_path, sample_rate, channels, bits, is_float,
                                         format, kbps, output_path),
                          pcm_path, output_path, cancel);
}

JobResult<std::filesystem::path> export_audio_in_temp(const AudioTools& tools, std::span<const float> samples,
                                                      const AudioInfo& info, AudioExportFormat format,
                                                      uint32_t kbps,
                                                      const std::filesystem::path& export_folder,
                                                      std::string_view stem, const CancelFlag& cancel,
                                                      const std::filesystem::path& temp_folder) {
  if (is_cancelled(cancel)) return job_cancelled();
  // The bitrate is checked before any file is created, so a refused rate leaves nothing on disk.
  if (!valid_bitrate(kbps)) return job_failed(AppError::internal("invalid audio bitrate"));

  // Reserve a free name and take it with an exclusively created partial file; another export that
  // took the name meanwhile sends us on to the next one.
  image::ExportPaths paths;
  OwnedFile partial;
  std::filesystem::path previous;
  for (;;) {
    // Each pass asks for a fresh name pair. The destination folder is ensured on every pass, so it
    // exists when the open below runs.
    auto reserved = image::reserve_export_paths(export_folder, stem, to_string(format));
    if (!reserved) return job_failed(reserved.error());
    if (auto ensured = ensure_export_destination(export_folder); !ensured) return job_failed(ensured.error());
    paths = std::move(*reserved);
    UniqueFd file(
        image::fs::ops().open(paths.partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (file) {
      // The descriptor only claims the name; ffmpeg later writes the path itself. From here on,
      // any early return lets OwnedFile unlink the partial.
      file.close();
      partial = OwnedFile(paths.partial_path);
      break;
    }
    // Only EEXIST retries, and only when the reservation proposes a new path; the same path twice
    // in a row would otherwise loop forever. Every other failure is WriteDenied.
    if (errno != EEXIST || paths.partial_path == previous)
      return job_failed(AppError::make(ErrorCode::WriteDenied));
    previous = paths.partial_path;
  }

  {
    // The block scope ends the WorkingFolder's life right after encoding, which removes the PCM
    // before the sync and commit.
    auto work = WorkingFolder::create(temp_folder, "audio-export-");
    if (!work) return job_failed(work.error());
    const auto pcm = *work / "export.pcm";
    // The error is passed on unchanged because it is already a JobFailure, cancellation included.
    if (auto written = write_pcm_f32_cancellable(pcm, samples, cancel); !written)
      return std::unexpected(written.error());
    if (auto encoded = encode_from_pcm(tools, pcm, info.sample_rate, info.working_channels, info.bits,
                                       info.is_float, format, kbps, paths.partial_path, cancel);
        !encoded) {
      return std::unexpected(encoded.error());
    }
  }  // the working folder goes as soon as the encoder is done with it
  if (auto synced = ffmpeg::sync_output(paths.partial_path); !synced) return job_failed(synced.error());
  // This is the last cancel check. A cancel here returns before keep(), so the partial is unlinked
  // rather than published.
  if (is_cancelled(cancel)) return job_cancelled();
  std::filesystem::path final_path = paths.final_path;
  // final_path is passed as a mutable copy, and the value returned is whatever it holds after the
  // commit call.
  if (auto published = image::commit_export_partial(paths.partial_path, final_path); !published) {
    return job_failed(published.error());
  }
  // keep() is reached only after a successful commit; on every earlier return the OwnedFile
  // destructor unlinks the partial path.
  partial.keep();
  return final_path;
}

}  // namespace corvel::audio

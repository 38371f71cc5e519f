#include <cmath>
#include <limits>

#include "corvel/audio_export.h"
#include "corvel/platform/free_space.h"

namespace corvel::audio {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return kU64Max;
  return static_cast<uint64_t>(v);
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// A fifth more than the estimate, rounded up.
uint64_t with_margin(uint64_t n) { return add_saturating(n, n / 5 + (n % 5 != 0)); }

uint32_t bytes_per_sample(uint32_t bits) { return bits > 31 ? 4 : bits > 23 ? 3 : 2; }

}  // namespace

bool valid_bitrate(uint32_t kbps) { return kbps == 128 || kbps == 192 || kbps == 256 || kbps == 320; }

std::string_view wav_codec(uint32_t bits, bool is_float) {
  if (is_float) return "pcm_f32le";
  if (bits > 31) return "pcm_s32le";
  if (bits > 23) return "pcm_s24le";
  return "pcm_s16le";
}

std::string_view flac_sample_format(uint32_t bits) { return bits > 23 ? "s32" : "s16"; }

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

std::vector<std::string> encode_arguments(const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                          uint32_t channels, uint32_t bits, bool is_float,
                                          AudioExportFormat format, uint32_t kbps,
                                          const std::filesystem::path& output_path) {
  std::vector<std::string> args = {"-f",
                                   "f32le",
                                   "-ac",
                                   std::to_string(channels),
                                   "-ar",
                                   std::to_string(sample_rate),
                                   "-i",
                                   pcm_path.string(),
                                   "-map_metadata",
                                   "-1",
                                   "-map_chapters",
                                   "-1"};
  for (auto& a : format_arguments(format, bits, is_float, kbps)) args.push_back(std::move(a));
  args.push_back("-y");
  args.push_back(output_path.string());
  return args;
}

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
  const FreeSpaceReader& read = free_space ? free_space : FreeSpaceReader(&platform::free_space);
  const ExportSpaceNeed need = export_space_need(info, format, kbps);
  // An export folder that does not exist yet is measured on its nearest existing parent (the volume
  // it will be created on), like the image export's folder.
  const auto export_free = read(export_folder);
  if (!export_free || *export_free < need.export_bytes) return fail(AppError::make(ErrorCode::DiskFull));
  const auto temp_free = read(temp_folder);
  if (!temp_free || *temp_free < need.temp_bytes) return fail(AppError::make(ErrorCode::DiskFull));
  return {};
}

}  // namespace corvel::audio

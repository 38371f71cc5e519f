// The stems cache: both stems of a separation stay playable and exportable without a second separation.
#include <chrono>
#include <span>
#include <string_view>

#include "corvel/audio_effects.h"
#include "corvel/audio_peaks.h"
#include "corvel/text.h"

namespace corvel::audio {
namespace {

// Writes one stem into `folder` in the order its steps need, returning at the first failure or
// cancel. First the raw float samples go to `<name>.pcm`, then the peaks file is built from that
// file, then ffmpeg encodes the playback WAV from it.
JobResult<AudioStem> cache_stem(const AudioTools& tools, const WorkingFolder& folder, std::string_view name,
                                std::span<const float> samples, uint32_t sample_rate, uint32_t channels,
                                const CancelFlag& cancel) {
  AudioStem stem;
  // Files are named from `name`, so "vocals" and "music" sit side by side in one folder without
  // clashing.
  stem.pcm = folder / (std::string(name) + ".pcm");
  if (auto written = write_pcm_f32_cancellable(stem.pcm, samples, cancel); !written) {
    return std::unexpected(std::move(written.error()));
  }
  JobResult<std::filesystem::path> peaks =
      build_peaks_file_cancellable(stem.pcm, channels, folder.path(), name, cancel);
  if (!peaks) return std::unexpected(std::move(peaks.error()));
  stem.peaks = std::move(*peaks);
  stem.wav = folder / (std::string(name) + ".wav");
  if (auto wav =
          write_playback_wav_cancellable(tools.ffmpeg, stem.pcm, sample_rate, channels, stem.wav, cancel);
      !wav) {
    return std::unexpected(std::move(wav.error()));
  }
  return stem;
}

}  // namespace

// Vocals are cached before music, each from its own sample span at the same rate and channel
// count.
JobResult<ProcessedAudio> cache_vocals(const AudioTools& tools, const SeparatedAudio& separated,
                                       uint32_t sample_rate, uint32_t channels, const FeatureOptions& options,
                                       const std::filesystem::path& temp_dir, const CancelFlag& cancel) {
  Result<WorkingFolder> created = WorkingFolder::create(temp_dir, "audio-vocals-");
  if (!created) return job_failed(AppError::make(ErrorCode::WriteDenied));
  // On every failure below the only handle goes out of scope: the folder goes with what it holds.
  auto dir = std::make_shared<const WorkingFolder>(std::move(*created));

  JobResult<AudioStem> vocals =
      cache_stem(tools, *dir, "vocals", separated.vocals, sample_rate, channels, cancel);
  if (!vocals) return std::unexpected(std::move(vocals.error()));
  JobResult<AudioStem> music =
      cache_stem(tools, *dir, "music", separated.music, sample_rate, channels, cancel);
  // A failure here returns while `dir` holds the finished vocals, so they are dropped with the
  // folder.
  if (!music) return std::unexpected(std::move(music.error()));

  ProcessedAudio result;
  result.id = new_uuid();
  result.created_at = text::rfc3339_utc(std::chrono::system_clock::now());
  // The top-level pcm, peaks and wav are the music stem's, so the result plays and exports as the
  // music stem.
  result.pcm = music->pcm;
  result.peaks = music->peaks;
  result.wav = music->wav;
  result.stems = VocalStems{std::move(*vocals), std::move(*music)};
  // The result carries the folder's only handle, so the stems' files last as long as some copy of
  // it.
  result.dir = std::move(dir);
  result.options = options;
  return result;
}

}  // namespace corvel::audio

// The recording's road through the shipped media tools: ffprobe's check, the decode to the raw
// working form with its playback copy and peaks, resampling for the models, and the one way every
// audio ffmpeg run is waited for.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvel/audio_pcm.h"
#include "corvel/audio_probe.h"
#include "corvel/errors.h"
#include "corvel/ffmpeg.h"
#include "corvel/jobs.h"

namespace corvel::audio {

// The demuxers a recording may be read with. ffmpeg and ffprobe otherwise pick one by content, and
// a playlist or concatenation list saved under a recording's name would make them open the files
// it names. Besides the four accepted containers the list holds common audio files, so that they
// reach the probe's own "Use WAV, MP3, M4A or FLAC." (or its video message).
inline constexpr std::string_view kRecordingFormats =
    "wav,w64,flac,mp3,mov,mp4,m4a,matroska,webm,ogg,aac,aiff,asf,caf,ac3,eac3,amr,ape,wv,avi";

// The space a user may still fill on the volume of a folder (or of its nearest existing parent).
using FreeSpaceReader = std::function<std::expected<uint64_t, std::error_code>(const std::filesystem::path&)>;

// The shipped ffmpeg and ffprobe, found once by the engine and shared by every audio operation.
struct AudioTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  // The longest recording the probe (by a length its file states) and the import (by its decoded
  // sound) take: the studio's two hours. Tests shorten it rather than decode hours of sound.
  double max_duration_seconds = kMaxDurationSeconds;
  // The import's reading of the space left beside the decoded sound; empty: the platform's. Tests
  // fill the disk with it.
  FreeSpaceReader free_space = {};

  // The tools beside the running executable (else the build's own).
  static AudioTools sidecar();

  // Asks ffprobe what the file holds and checks it (`parse_probe` against `max_duration_seconds`).
  // Unresolvable path, not a regular file, not readable, or a file ffprobe cannot read: E_CORRUPT_FILE; a
  // container outside `kRecordingFormats`: E_UNSUPPORTED_FORMAT "This file type isn't supported. Use WAV,
  // MP3, M4A or FLAC.".
  Result<AudioInfo> probe(const std::filesystem::path& path) const;

  // Decodes the recording's first audio stream to "<id>-source.pcm" in a new "audio-import-" folder
  // of `temp_folder`, with "<id>-source.wav" and the peaks file beside it. A decode that gives no
  // frames (a file cut after its header) is E_CORRUPT_FILE; one longer than `max_duration_seconds`,
  // whatever its header said, is `too_long_recording()`, and its decode stops just past that length
  // (the codec's padding past a stated length within the limit is cut instead: `decoded_frames_kept`).
  // A disk that fills up under the PCM is `no_room_to_open()`, or `too_long_recording()` when the
  // probe's estimate is already past the limit; one without room for the playback copy, the largest
  // peaks file the sound can make and its picture is `no_room_to_open()`; another failure to write the
  // PCM E_WRITE_DENIED. On any failure or cancellation the folder is deleted.
  JobResult<PcmAsset> import_pcm_cancellable(const AudioInfo& info, const std::filesystem::path& temp_folder,
                                             const CancelFlag& cancel) const;
  Result<PcmAsset> import_pcm(const AudioInfo& info, const std::filesystem::path& temp_folder) const;
};

// ffprobe's arguments for a recording.
ffmpeg::Command probe_command(const std::filesystem::path& ffprobe, const std::filesystem::path& path);
// How far past the longest recording the import takes its decode runs: far enough that a longer
// recording is seen to be longer, and no further.
inline constexpr double kDecodeOverrunSeconds = 1.0;

// ffmpeg's decode of a recording's first audio stream to raw PCM of `channels` (above 2: "2") on its
// standard output, stopped after `max_seconds` and `kDecodeOverrunSeconds` of sound.
ffmpeg::Command decode_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& recording,
                               uint32_t channels, double max_seconds);

// E_DISK_FULL "There isn't enough free space to open this recording." with the action "Choose another
// file": the disk of the temp folder has no room for the recording's working files. The user picked
// no folder here, so the default "Choose another folder" would offer nothing that helps.
AppError no_room_to_open();

// Runs one ffmpeg child to its end: cancelled when the flag is seen (before, during or after the
// run); an unsuccessful end logs the scrubbed error output and is E_ENCODE_FAILED. The paths only
// serve the scrubbing.
JobResult<> run_audio_ffmpeg(const ffmpeg::Command& command, const std::filesystem::path& input,
                             const std::filesystem::path& output, const CancelFlag& cancel);

// Writes the 16-bit WAV the interface plays. The WAV is created exclusively (an existing file:
// E_WRITE_DENIED) and deleted again on failure or cancellation.
JobResult<> write_playback_wav_cancellable(const std::filesystem::path& ffmpeg,
                                           const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                           uint32_t channels, const std::filesystem::path& wav_path,
                                           const CancelFlag& cancel);

// A mono signal at another rate, through ffmpeg's resampler, in a folder of `base_folder` that lives
// for this call only. Equal rates: a copy, no ffmpeg run.
JobResult<std::vector<float>> resample_channel(const std::filesystem::path& ffmpeg,
                                               std::span<const float> mono, uint32_t source_rate,
                                               uint32_t target_rate, const CancelFlag& cancel,
                                               const std::filesystem::path& base_folder);

}  // namespace corvel::audio

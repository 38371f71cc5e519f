// Which recordings the Audio studio takes, and which studio a file belongs to. ffprobe's report of a
// recording is checked against the studio's limits (WAV, FLAC, MP3 or M4A; 16 to 96 kHz; at most 8
// channels and two hours; no video stream) and an accepted file is described by an `AudioInfo`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/errors.h"
#include "corvel/jobs.h"
#include "corvel/types.h"

namespace corvel::audio {

inline constexpr uint32_t kMinSampleRate = 16000;
inline constexpr uint32_t kMaxSampleRate = 96000;
inline constexpr uint32_t kMaxChannels = 8;
inline constexpr double kMaxDurationSeconds = 7200.0;

// A probed and accepted recording.
struct AudioInfo {
  std::filesystem::path path;       // canonical
  std::string name;                 // last path component, invalid UTF-8 replaced; empty when there is none
  std::optional<std::string> note;  // "Downmixed from 6 channels." for more than two source channels
  uint64_t size = 0;                // bytes; 0 when the metadata cannot be read
  // Seconds, > 0 and ≤ 7200 when the file states its length; otherwise ffprobe's estimate, or 0 when
  // it has none. The import puts the decoded sound's length in its place.
  double duration = 0.0;
  uint32_t sample_rate = 0;
  uint32_t bits = 16;
  uint32_t channels = 0;          // of the source stream, 1 to 8
  uint32_t working_channels = 0;  // 1 or 2
  uint32_t duration_ms = 0;
  bool is_float = false;  // floating-point PCM source
  AudioFormat container = AudioFormat::Wav;
  bool length_stated = false;  // the probe's `duration` is the length the file states, not an estimate
  bool operator==(const AudioInfo&) const = default;
};

// E_UNSUPPORTED_FORMAT "This file type isn't supported. Use WAV, MP3, M4A or FLAC.": a file that is not
// a recording in one of the studio's containers.
AppError unsupported_recording();

// E_UNSUPPORTED_AUDIO "This recording is longer than 2 hours.".
AppError too_long_recording();

// The most a codec pads a stream's sound past the length its file states: the last frame is decoded
// whole (an AAC frame holds 1024 samples, 2048 with spectral band replication).
inline constexpr uint64_t kCodecPaddingFrames = 2048;

// The length check on the decoded sound: how many of its `frames` the recording keeps. A header's
// length can be far short of the sound (a variable-bit-rate MP3 without a length header is only
// estimated from its first frame), so the import checks again once the sound is decoded: more than
// `limit_seconds` is `too_long_recording()`. Only the padding of a recording whose file states a length
// within the limit may reach past it, by at most `kCodecPaddingFrames` beyond that length: it is cut
// at the limit, so that a recording of exactly the limit opens at its length.
Result<uint64_t> decoded_frames_kept(uint64_t frames, const AudioInfo& info, double limit_seconds);

// The checks of ffprobe's report ("-show_streams -show_format -of json") of the canonical path. A length
// the file states in its header (a PCM WAV's data size, a FLAC's STREAMINFO total samples, an M4A's
// sample table) above `limit_seconds` is `too_long_recording()`, and one of 0 a damaged file; any other
// length (an MP3's, one estimated from the bit rate, none at all) is left to the decode.
Result<AudioInfo> parse_probe(const std::filesystem::path& canonical_path, std::string_view ffprobe_output,
                              double limit_seconds = kMaxDurationSeconds);

// The recording with the length of its decoded sound (`frames` at its sample rate) in place of the
// length its header gives: a cut or damaged file may promise far more than it holds, and the length
// shown, the waveform's range, the estimates and the export's length all follow the sound itself.
AudioInfo with_decoded_length(AudioInfo info, uint64_t frames);

// The file name's extension (after its last '.', not a leading one), lower-cased; none when absent or
// not UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);
// The studio of a path by its extension; none for an unknown one (the importing studio's own checks
// decide).
std::optional<Module> classify_path(const std::filesystem::path& path);
// "This is an image. Open it in Image Studio." and the like, with the detail "wrongStudio:<studio>".
AppError wrong_studio_error(Module studio);

}  // namespace corvel::audio

// Videos in the Video studio: which files it accepts (the probe and its limits) and the description of
// an accepted one that frame extraction and the export work from.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/errors.h"
#include "corvel/ffmpeg.h"
#include "corvel/jobs.h"

namespace corvel {

// One accepted video.
struct VideoInfo {
  std::filesystem::path path;  // canonical
  std::string name;            // file name, invalid UTF-8 replaced; empty when the path has none
  std::string extension;       // lower case: "mp4" or "mov"
  std::string codec;           // "h264" or "hevc"
  std::string audio;           // "None", or e.g. "AAC stereo", "OPUS mono", "AC3 6 channels"
  std::optional<std::string> tracks_notice;
  std::optional<std::string> hdr_notice;
  uint64_t size = 0;  // bytes; 0 when the file's metadata cannot be read
  double duration = 0.0;
  uint64_t frames = 0;
  double video_start = 0.0;
  double format_start = 0.0;
  uint32_t width = 0;  // displayed size, after rotation
  uint32_t height = 0;
  uint32_t fps_num = 0;
  uint32_t fps_den = 0;
  uint32_t stream_index = 0;
  uint32_t audio_streams = 0;
  uint32_t subtitle_streams = 0;
  uint32_t audio_channels = 0;
  bool hdr = false;  // the source needs tone mapping to SDR

  double fps() const { return static_cast<double>(fps_num) / static_cast<double>(fps_den); }
  bool operator==(const VideoInfo&) const = default;
};

namespace video {

inline constexpr uint32_t kMaxLongSide = 4096;
inline constexpr uint32_t kMaxShortSide = 2160;
inline constexpr double kMaxFps = 60.0;
inline constexpr double kMaxDurationSeconds = 1800.0;
// The demuxer that reads MP4 and MOV: no other may open a file the Video studio probes, so a playlist
// or other container in disguise is refused before it can open anything.
inline constexpr std::string_view kProbeFormats = "mov,mp4";
// The H.264 encoder used when the configuration names none.
inline constexpr std::string_view kDefaultH264Encoder = "libx264";

inline constexpr std::string_view kTracksNotice =
    "Only the first audio track is kept. Subtitles and other tracks are removed.";
inline constexpr std::string_view kHdrNotice = "HDR video is converted to SDR for processing and export.";

// ffprobe's report of streams and container as JSON, of the (canonical) video at `path`.
ffmpeg::Command probe_command(const std::filesystem::path& ffprobe, const std::filesystem::path& path);

// Checks ffprobe's report against the studio's limits, in a fixed order, and describes the video.
// Unreadable or incomplete reports are E_CORRUPT_FILE; videos outside the limits E_UNSUPPORTED_VIDEO
// with a message naming the limit.
Result<VideoInfo> parse_probe(const std::filesystem::path& path, std::span<const uint8_t> report);

}  // namespace video

// The shipped tools as the Video studio uses them; built once by the engine and shared by reference.
struct VideoTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  std::optional<std::string> h264_encoder;  // the configuration's override of the default encoder

  // The one-time encoder test's outcome: empty while untested, else the usable encoder's name or the
  // test's error.
  mutable std::mutex encoder_lock;
  mutable std::optional<Result<std::string>> encoder;
  // How long the encoder test may run (the short-run limit; tests shorten it).
  std::chrono::milliseconds encoder_test_limit = ffmpeg::kCaptureLimit;

  // Refuses other extensions than mp4 and mov (E_UNSUPPORTED_FORMAT) before anything runs; a file
  // that cannot be resolved, is not a regular file or that ffprobe cannot read is E_CORRUPT_FILE.
  Result<VideoInfo> probe(const std::filesystem::path& path) const;

  // The H.264 encoder an export uses: the configured one or the default, tested once on a tenth of a
  // second of black video. The first result is kept for the life of the program (a failure too, so
  // every later export fails at once); a test cut short by a cancel or by its time limit is not kept,
  // and concurrent callers wait for the running test and share its result.
  JobResult<std::string> encoder_cancellable(const CancelFlag& cancel) const;
  // Frame `index` as a display PNG "<uuid>-frame.png" in `folder` (tone-mapped for HDR); the caller
  // owns the file. An index at or beyond the frame count is refused, a frame of the wrong length is
  // E_CORRUPT_FILE, a failed or timed-out run is the run's error.
  JobResult<std::filesystem::path> extract_frame_cancellable(const VideoInfo& info, uint64_t index,
                                                             const std::filesystem::path& folder,
                                                             const CancelFlag& cancel) const;
  // The same outside a job.
  Result<std::filesystem::path> extract_frame(const VideoInfo& info, uint64_t index,
                                              const std::filesystem::path& folder) const;
};

}  // namespace corvel

// Two readers of ffprobe reports that the audio probe shares with the video probe.
namespace corvel::audio {

// A JSON number, or a string holding a decimal floating-point number, as a finite value; nothing for
// anything else ("N/A", "inf", null, objects).
std::optional<double> number(const nlohmann::json& value);

// The streams whose "codec_type" is exactly "audio", in stream order (pointers into `streams`).
std::vector<const nlohmann::json*> audio_streams(const nlohmann::json& streams);

}  // namespace corvel::audio

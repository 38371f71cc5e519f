// The Video studio's work with ffmpeg beyond the probe: the encoder test, single-frame extraction, and
// the export that decodes the source to raw frames, enhances each frame in the program and encodes the
// results to H.264 in MP4 with the source's first audio track. Every ffmpeg argument list is built by
// one pure function here, so a test can compare it word for word. The frame enhancer is a callback:
// the media layer never reaches the models.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/ffmpeg.h"
#include "corvel/image.h"
#include "corvel/jobs.h"
#include "corvel/types.h"
#include "corvel/video.h"

namespace corvel::video {

// HDR sources are tone-mapped to BT.709 SDR before anything else sees their pixels.
inline constexpr std::string_view kToneMapChain =
    "zscale=transfer=linear:matrix=bt709:range=full,tonemap=tonemap=hable:desat=0,"
    "zscale=transfer=bt709:matrix=bt709:range=tv,format=yuv420p";

// ---- Numbers as ffmpeg reads them ------------------------------------------------------------------

// The shortest decimal that reads back as the same double, never with an exponent: 0 -> "0",
// 60 -> "60", 0.5 - 0.7 -> "-0.19999999999999996".
std::string decimal_text(double value);
// A seek position with exactly nine digits after the point ("1.500000000").
std::string seek_text(double seconds);
// "01:02:05.004": whole milliseconds (halves away from zero; negative and NaN give 0), hours unbounded.
std::string timecode(double seconds);

// ---- Encoder test and frame extraction ---------------------------------------------------------------

// Appends "-preset p5" for the NVIDIA encoder; nothing for any other.
void encoder_preset(ffmpeg::Command& command, std::string_view encoder);
// A tenth of a second of black 256 x 256 video through the encoder, discarded.
ffmpeg::Command encoder_test_command(const std::filesystem::path& ffmpeg_path, std::string_view encoder);

// Where frame `index` lies for an input-side seek: its time in the video stream plus the stream's
// delay after the container start (a seek counts from the container start).
double frame_seek_seconds(const VideoInfo& info, uint64_t index);
// One frame as raw RGB on standard output. The seek is on the input side, so ffmpeg jumps near the
// frame and decodes only from the keyframe before it (the exact frame still comes out), instead of
// decoding the whole video up to it.
ffmpeg::Command frame_extract_command(const std::filesystem::path& ffmpeg_path, const VideoInfo& info,
                                      uint64_t index);

// ---- Export ------------------------------------------------------------------------------------------

// "upscale-video" for Upscale 2x, "denoise" for Denoise; anything else is refused.
Result<std::string_view> model_id(const FeatureOptions& options);

// The enhanced frame size and the encoded size (each side rounded up to even).
struct ExportSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t encoded_width = 0;
  uint32_t encoded_height = 0;
};
ExportSize export_size(const VideoInfo& info, const FeatureOptions& options);

// The video bit rate of an export with this many encoded pixels at this frame rate.
uint64_t video_bit_rate(uint64_t encoded_pixels, double fps);
// 0 without audio, 128k for mono, 192k otherwise.
uint64_t audio_bit_rate(uint32_t channels);
// The expected size of the MP4 in bytes.
uint64_t estimated_bytes(const VideoInfo& info, const FeatureOptions& options);
// The free space an export needs: the estimate with a fifth more.
uint64_t free_space_need(const VideoInfo& info, const FeatureOptions& options);

// The decoder's filter: the frame rate fixed at the source's average rate, after tone mapping for HDR.
std::string export_decode_vf(const VideoInfo& info);
// The decoding process: the video stream as raw RGB frames on standard output. Frames pass through
// with their own timestamps, so a video stream that starts after the container start gives exactly
// its own frames (no copies of the first frame filling the delay).
ffmpeg::Command export_decode_command(const std::filesystem::path& ffmpeg_path, const VideoInfo& info);
// The encoding process: raw frames on standard input, the source again for its first audio track
// (from the video stream's first moment on when that starts after the container, so that sound and
// picture stay together and the sound lasts as long as the video), H.264 and AAC into the partial
// file.
ffmpeg::Command export_encode_command(const std::filesystem::path& ffmpeg_path, const VideoInfo& info,
                                      const FeatureOptions& options, std::string_view encoder,
                                      const std::filesystem::path& partial);

// The frame padded to even width and height by repeating its last column and row.
std::vector<uint8_t> pad_even(std::span<const uint8_t> rgb, uint32_t width, uint32_t height);

// The export's partial file, created exclusively (permission bits 0666 before the umask) before ffmpeg
// writes into it, and deleted when the guard is dropped unless it was kept.
class PartialOutput {
 public:
  // E_WRITE_DENIED when the file cannot be created (it exists already, or the folder refuses it).
  static Result<PartialOutput> create(std::filesystem::path path);
  PartialOutput(PartialOutput&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PartialOutput& operator=(PartialOutput&&) = delete;
  ~PartialOutput();
  const std::filesystem::path& path() const { return path_; }
  // After publication: nothing is left to delete.
  void keep() { path_.clear(); }

 private:
  explicit PartialOutput(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// ---- Frames between the processes ---------------------------------------------------------------------

// Enhances one decoded frame (handed over) into a frame of the output size.
using FrameEnhancer = std::function<JobResult<std::vector<uint8_t>>(std::vector<uint8_t> frame)>;
// Told the number of frames done after each frame went to the encoder.
using FrameProgress = std::function<JobResult<>(uint64_t frames_done)>;

struct FrameGeometry {
  uint32_t width = 0;  // decoded frames
  uint32_t height = 0;
  uint32_t out_width = 0;  // enhanced frames
  uint32_t out_height = 0;
};

// Moves every frame from the decoder's output through the enhancer to the encoder's input on three
// threads (a reader, the calling thread, a writer), with at most two frames waiting on each side.
// Both descriptors are closed when it returns; the encoder sees the end of its input. On a failure,
// `stop_decoder` is called so that a reader blocked on the decoder ends. The number of frames.
JobResult<uint64_t> stream_frames(const FrameGeometry& geometry, platform::UniqueFd decoder_out,
                                  platform::UniqueFd encoder_in, const std::atomic<bool>& cancel,
                                  const FrameEnhancer& enhance, const FrameProgress& progress,
                                  const std::function<void()>& stop_decoder);

// The export of a video through the running decoding and encoding processes: every frame through the
// enhancer (progress after each), both processes waited for, the partial file synced and published
// under `final_path` or the next free name (`final_path` is updated). The published path. A process
// that fails, or no frame at all, is E_ENCODE_FAILED; a cancel wins over everything else.
JobResult<std::filesystem::path> export_video(const VideoInfo& info, const FeatureOptions& options,
                                              const CancelFlag& cancel, ffmpeg::Process& decoder,
                                              ffmpeg::Process& encoder, std::filesystem::path& final_path,
                                              const std::filesystem::path& partial,
                                              const FrameEnhancer& enhance, const FrameProgress& progress);

// Starts the encoding and then the decoding process and runs `export_video` through them into the
// partial file. After a failure that is not a cancel, the error output of both processes goes to the
// log (decoder first). The processes are stopped and reaped before it returns.
JobResult<std::filesystem::path> run_export(const std::filesystem::path& ffmpeg_path, const VideoInfo& info,
                                            const FeatureOptions& options, std::string_view encoder_name,
                                            std::filesystem::path& final_path,
                                            const std::filesystem::path& partial, const CancelFlag& cancel,
                                            const FrameEnhancer& enhance, const FrameProgress& progress);

}  // namespace corvel::video

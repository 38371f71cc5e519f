// The argument lists of the Video studio's ffmpeg runs, the sizes and rates of an export, and the frame
// stream between the decoding and the encoding process.
#include "corvel/video_export.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "bounded_channel.h"

namespace corvel::video {

namespace fs = std::filesystem;

// ---- Numbers -----------------------------------------------------------------------------------------

std::string decimal_text(double value) {
  // NaN, the infinities and both zeros give "0". Other values are written in fixed notation and
  // never in exponent form, with the shortest digits that read back exactly, so 0.1 becomes "0.1".
  if (!std::isfinite(value) || value == 0.0) return "0";  // also turns -0 into "0"
  char buffer[400];                                       // the longest fixed form of a double fits
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // A failed conversion also falls back to "0", so the caller always gets a plain number.
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

// Writes nine fraction digits, which is nanosecond resolution: 1.5 gives "1.500000000". NaN, the
// infinities, negatives and zero all give "0.000000000".
std::string seek_text(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9f", std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0);
  return buffer;
}

// The time is rounded to milliseconds once, and every part is taken from that count: 3725.4567 s
// gives 3725457 ms, which is "01:02:05.457". Hours do not wrap at 24 and may take more than two
// digits.
std::string timecode(double seconds) {
  // NaN fails the comparison and gives 0, like a negative time; far-off times stay within 64 bits.
  const double rounded = seconds > 0.0 ? std::round(std::min(seconds * 1000.0, 1e15)) : 0.0;
  const auto ms = static_cast<uint64_t>(rounded);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu.%03llu",
                static_cast<unsigned long long>(ms / 3'600'000),
                static_cast<unsigned long long>(ms / 60'000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
  return buffer;
}

// ---- Encoder test and frame extraction ---------------------------------------------------------------

void encoder_preset(ffmpeg::Command& command, std::string_view encoder) {
  // Only h264_nvenc gets an explicit preset; any other encoder keeps its own default.
  if (encoder == "h264_nvenc") command.args_add({"-preset", "p5"});
}

// Encodes a tenth of a second of generated black 256×256 video at 30 fps, using the export's
// encoder preset, profile and pixel format, and discards the result through the null muxer. It
// succeeds only if the encoder accepts those settings.
ffmpeg::Command encoder_test_command(const fs::path& ffmpeg_path, std::string_view encoder) {
  ffmpeg::Command command = ffmpeg::command(ffmpeg_path);
  command.args_add({"-f", "lavfi", "-i", "color=c=black:s=256x256:r=30", "-t", "0.1", "-c:v", encoder});
  encoder_preset(command, encoder);
  command.args_add({"-profile:v", "high", "-pix_fmt", "yuv420p", "-f", "null", "-"});
  return command;
}

namespace {

// Keeps the exact probed fraction, for example "30000/1001", rather than a rounded decimal.
std::string frame_rate_text(const VideoInfo& info) {
  return std::to_string(info.fps_num) + "/" + std::to_string(info.fps_den);
}

// HDR sources go through kToneMapChain, the same chain export_decode_vf uses, before conversion to
// 8-bit RGB.
std::string rgb_filter(const VideoInfo& info) {
  return info.hdr ? std::string(kToneMapChain) + ",format=rgb24" : std::string("format=rgb24");
}

}  // namespace

// The time is the index divided by the frame rate, plus how far the video stream starts after the
// container; a stream starting earlier adds nothing. For example, frame 60 at 30 fps with
// video_start 0.5 and format_start 0 gives 2.5 s.
double frame_seek_seconds(const VideoInfo& info, uint64_t index) {
  const double delay = std::max(info.video_start - info.format_start, 0.0);
  return static_cast<double>(index) / info.fps() + delay;
}

ffmpeg::Command frame_extract_command(const fs::path& ffmpeg_path, const VideoInfo& info, uint64_t index) {
  ffmpeg::Command command = ffmpeg::command(ffmpeg_path);
  // Because "-ss" comes before the input, it seeks the input, and "-frames:v 1" then takes the
  // first frame from that point.
  command.args_add({"-ss", seek_text(frame_seek_seconds(info, index))});
  command.input(info.path, kProbeFormats);
  // Maps only the probed video stream and writes one raw RGB24 frame of width × height × 3 bytes
  // to stdout.
  command.args_add({"-map", "0:" + std::to_string(info.stream_index), "-vf", rgb_filter(info), "-frames:v",
                    "1", "-an", "-sn", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"});
  return command;
}

// ---- Export sizes and rates --------------------------------------------------------------------------

Result<std::string_view> model_id(const FeatureOptions& options) {
  // Upscale is checked first, so options that hold both Upscale 2× and Denoise choose the upscale
  // model; an Upscale at any other scale, with no Denoise, fails.
  if (const auto* up = options.get<options::Upscale>(); up && up->scale == Scale::Two) return "upscale-video";
  if (options.get<options::Denoise>()) return "denoise";
  return fail(AppError::unsupported_video("Video Studio supports Upscale 2× and Denoise."));
}

ExportSize export_size(const VideoInfo& info, const FeatureOptions& options) {
  const auto* up = options.get<options::Upscale>();
  // The scale factor is 1 when no Upscale option is set.
  const uint32_t k = up ? factor(up->scale) : 1;
  // Rounds an odd value up to the next even one, so 853 becomes 854; the encoded size is what the
  // yuv420p encode receives.
  const auto even = [](uint32_t v) { return v + (v & 1U); };
  return {info.width * k, info.height * k, even(info.width * k), even(info.height * k)};
}

uint64_t video_bit_rate(uint64_t encoded_pixels, double fps) {
  // Rate tiers by encoded pixel count: up to 1280×720 gives 8 Mb/s, up to 1920×1080 gives 16 Mb/s,
  // up to 2560×1440 gives 28 Mb/s, and anything larger gives 45 Mb/s.
  const uint64_t base = encoded_pixels <= 921'600     ? 8'000'000
                        : encoded_pixels <= 2'073'600 ? 16'000'000
                        : encoded_pixels <= 3'686'400 ? 28'000'000
                                                      : 45'000'000;
  // Above 30 fps the rate gains half again, so 1080p at 60 fps gets 24,000,000; exactly 30 fps
  // stays at the base rate.
  return fps > 30.0 ? base + base / 2 : base;
}

uint64_t audio_bit_rate(uint32_t channels) {
  // With no audio the estimate counts video alone. Mono gets 128 kb/s and every other count gets
  // 192 kb/s, the same values the encode command passes to "-b:a".
  if (channels == 0) return 0;
  return channels == 1 ? 128'000 : 192'000;
}

namespace {

uint64_t export_video_rate(const VideoInfo& info, const FeatureOptions& options) {
  const ExportSize size = export_size(info, options);
  // The pixel product is formed in 64 bits, so large sizes cannot wrap.
  return video_bit_rate(uint64_t{size.encoded_width} * size.encoded_height, info.fps());
}

}  // namespace

uint64_t estimated_bytes(const VideoInfo& info, const FeatureOptions& options) {
  const double rate =
      static_cast<double>(export_video_rate(info, options) + audio_bit_rate(info.audio_channels));
  // Bits per second times seconds, divided by 8 and rounded up: 60 s at 16,192,000 b/s gives
  // 121,440,000 bytes.
  return static_cast<uint64_t>(std::ceil(info.duration * rate / 8.0));
}

uint64_t free_space_need(const VideoInfo& info, const FeatureOptions& options) {
  // Adds a 20% margin, so 121,440,000 becomes 145,728,000.
  return static_cast<uint64_t>(std::ceil(static_cast<double>(estimated_bytes(info, options)) * 1.2));
}

// ---- Export processes --------------------------------------------------------------------------------

std::string export_decode_vf(const VideoInfo& info) {
  // The fps filter resamples to the probed average rate, which is also the constant "-r" the
  // encoder declares; for HDR sources, tone mapping runs first.
  std::string fps = "fps=" + frame_rate_text(info);
  return info.hdr ? std::string(kToneMapChain) + "," + fps : fps;
}

ffmpeg::Command export_decode_command(const fs::path& ffmpeg_path, const VideoInfo& info) {
  ffmpeg::Command command = ffmpeg::command(ffmpeg_path);
  command.input(info.path, kProbeFormats);
  // Passthrough keeps each frame the filter emits, so the pipe carries the filtered sequence frame
  // for frame.
  command.args_add({"-map", "0:" + std::to_string(info.stream_index), "-vf", export_decode_vf(info),
                    "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  return command;
}

ffmpeg::Command export_encode_command(const fs::path& ffmpeg_path, const VideoInfo& info,
                                      const FeatureOptions& options, std::string_view encoder,
                                      const fs::path& partial) {
  const ExportSize size = export_size(info, options);
  const uint64_t rate = export_video_rate(info, options);
  const bool mono = info.audio_channels == 1;
  ffmpeg::Command command = ffmpeg::command(ffmpeg_path);
  // Input 0 is the raw enhanced stream on stdin. Its declared size is the even encoded size, which
  // matches the frames because the writer pads odd frames before sending them.
  command.args_add({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                    std::to_string(size.encoded_width) + "x" + std::to_string(size.encoded_height), "-r",
                    frame_rate_text(info), "-i", "pipe:0"});
  // The source again, for its first audio track, lined up with the first frame. When the video
  // stream starts after the container, the sound is read from the first frame's moment on: shifting
  // it back instead would make "-t" count from the sound's earlier start and cut the video's last
  // moments of sound.
  if (const double delay = info.video_start - info.format_start; delay > 0.0) {
    command.args_add({"-ss", decimal_text(delay)});
  } else {
    // A delay of zero or less shifts the source's timestamps later by its negation: a video
    // starting 0.2 s before the container gives "-itsoffset 0.2".
    command.args_add({"-itsoffset", decimal_text(-delay)});
  }
  command.input(info.path, kProbeFormats);
  // "1:a:0?" takes the first audio track of input 1; the "?" lets a source without audio encode
  // video alone.
  command.args_add({"-map", "0:v", "-map", "1:a:0?", "-c:v", encoder});
  encoder_preset(command, encoder);
  // Caps the peak at 1.5× the rate with a buffer of 2× the rate, and puts a keyframe about every
  // two seconds: 16,000,000 b/s gives a maxrate of 24,000,000 and a bufsize of 32,000,000, and
  // 29.97 fps gives "-g 60". Metadata, chapters, subtitles and data streams are dropped, "-t" ends
  // the output at the probed duration, and "-y" overwrites an existing partial file.
  command.args_add({"-profile:v",
                    "high",
                    "-pix_fmt",
                    "yuv420p",
                    "-b:v",
                    std::to_string(rate),
                    "-maxrate",
                    std::to_string(rate + rate / 2),
                    "-bufsize",
                    std::to_string(2 * rate),
                    "-g",
                    decimal_text(std::round(2.0 * info.fps())),
                    "-c:a",
                    "aac",
                    "-profile:a",
                    "aac_low",
                    "-ar",
                    "48000",
                    "-ac",
                    mono ? "1" : "2",
                    "-b:a",
                    mono ? "128k" : "192k",
                    "-map_metadata",
                    "-1",
                    "-map_chapters",
                    "-1",
                    "-sn",
                    "-dn",
                    "-t",
                    decimal_text(info.duration),
                    "-movflags",
                    "+faststart",
                    "-f",
                    "mp4",
                    "-y"});
  // The output path follows every output option, as ffmpeg requires.
  command.arg(partial);
  return command;
}

// Repeats the last column and the last row to reach even dimensions: a 3×3 frame becomes 4×4, with
// column 3 copying column 2 and row 3 copying row 2. It expects width × height × 3 bytes and a
// nonzero width and height.
std::vector<uint8_t> pad_even(std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
  const uint32_t padded_width = width + (width & 1U);
  const uint32_t padded_height = height + (height & 1U);
  std::vector<uint8_t> out(size_t{padded_width} * padded_height * 3);
  const size_t row = size_t{width} * 3;
  const size_t padded_row = size_t{padded_width} * 3;
  for (uint32_t y = 0; y < padded_height; ++y) {
    // Clamping the row index makes the extra row reuse the last real row.
    const uint8_t* src = rgb.data() + size_t{std::min(y, height - 1)} * row;
    uint8_t* dst = out.data() + size_t{y} * padded_row;
    std::copy(src, src + row, dst);
    // Copies the last pixel's three bytes into the extra column.
    if (padded_width != width) std::copy(src + row - 3, src + row, dst + row);
  }
  return out;
}

// ---- Frame stream ------------------------------------------------------------------------------------

namespace {

using Frame = std::vector<uint8_t>;
using FrameChannel = detail::BoundedChannel<Frame>;
// At most this many frames wait between two stages.
constexpr size_t kFramesInFlight = 2;

enum class ReadEnd { Full, EndOfStream, Truncated, Error };

// Loops because a pipe read can return part of a frame. EINTR retries the read; end of stream
// before any byte is a clean end, and end of stream partway through a frame is Truncated.
ReadEnd read_frame(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::Error;
    }
    if (n == 0) return got == 0 ? ReadEnd::EndOfStream : ReadEnd::Truncated;
    got += static_cast<size_t>(n);
  }
  return ReadEnd::Full;
}

// Writes the remainder after each partial write; EINTR retries, and any other error returns false.
bool write_frame(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A stage thread's outcome, set before it ends; none when it stopped abnormally.
using StageOutcome = std::optional<JobResult<>>;

// A new buffer is allocated each time because the previous frame was moved into the channel.
// Cancellation is checked before each read. A truncated frame becomes CorruptFile and a read error
// becomes EncodeFailed, while a refused send ends normally and leaves the outcome to the job
// thread.
JobResult<> run_reader(int fd, size_t frame_bytes, const std::atomic<bool>& cancel,
                       FrameChannel::Sender& out) {
  for (;;) {
    if (cancel.load(std::memory_order_acquire)) return job_cancelled();
    Frame frame(frame_bytes);
    switch (read_frame(fd, frame.data(), frame.size())) {
      case ReadEnd::Full:
        break;
      case ReadEnd::EndOfStream:
        return {};
      case ReadEnd::Truncated:
        return job_failed(AppError::make(ErrorCode::CorruptFile));
      case ReadEnd::Error:
        return job_failed(AppError::make(ErrorCode::EncodeFailed));
    }
    if (!out.send(std::move(frame))) return {};  // the job thread stopped receiving
  }
}

JobResult<> run_writer(int fd, const FrameGeometry& geometry, const std::atomic<bool>& cancel,
                       FrameChannel::Receiver& in) {
  // Padding happens only when an output side is odd, and that test is made once for the whole
  // stream.
  const bool odd = (geometry.out_width & 1U) != 0 || (geometry.out_height & 1U) != 0;
  // Ends normally once the channel yields no more frames; cancellation is checked after each
  // receive.
  while (std::optional<Frame> frame = in.receive()) {
    if (cancel.load(std::memory_order_acquire)) return job_cancelled();
    if (odd) *frame = pad_even(*frame, geometry.out_width, geometry.out_height);
    if (!write_frame(fd, frame->data(), frame->size()))
      return job_failed(AppError::make(ErrorCode::EncodeFailed));
  }
  return {};
}

}  // namespace

// Runs three stages: a reader thread moves decoded frames from the decoder pipe into one channel,
// the calling thread enhances them, and a writer thread sends them to the encoder pipe. Each
// channel holds at most two frames, so a slow stage stalls the others. On success it returns the
// number of frames enhanced and sent.
JobResult<uint64_t> stream_frames(const FrameGeometry& geometry, platform::UniqueFd decoder_out,
                                  platform::UniqueFd encoder_in, const std::atomic<bool>& cancel,
                                  const FrameEnhancer& enhance, const FrameProgress& progress,
                                  const std::function<void()>& stop_decoder) {
  // One RGB24 frame: 1920×1080 is 6,220,800 bytes, and its 2× enhanced frame is 24,883,200 bytes.
  const size_t frame_bytes = size_t{geometry.width} * geometry.height * 3;
  const size_t enhanced_bytes = size_t{geometry.out_width} * geometry.out_height * 3;
  auto [decoded_tx, decoded_rx] = FrameChannel::make(kFramesInFlight);
  auto [enhanced_tx, enhanced_rx] = FrameChannel::make(kFramesInFlight);

  // Each stage owns its descriptor and closes it when it ends: the decoder's output so that a decoder
  // still writing fails instead of blocking, the encoder's input so that the encoder finishes the file.
  StageOutcome reader_outcome;
  StageOutcome writer_outcome;
  std::thread reader;
  std::thread writer;
  try {
    // The outcomes are captured by reference and stay valid because both threads are joined before
    // return. An escaping exception leaves the outcome empty, which is later reported as a panic.
    // Closing tx ends the job loop's receive.
    reader = std::thread([&, fd = std::move(decoder_out), tx = std::move(decoded_tx)]() mutable {
      try {
        reader_outcome = run_reader(fd.get(), frame_bytes, cancel, tx);
      } catch (...) {
      }
      tx.close();
      fd.close();
    });
    writer = std::thread([&, fd = std::move(encoder_in), rx = std::move(enhanced_rx)]() mutable {
      try {
        writer_outcome = run_writer(fd.get(), geometry, cancel, rx);
      } catch (...) {
      }
      // Closing rx makes the job loop's next send fail once the writer has stopped.
      rx.close();
      fd.close();
    });
  } catch (const std::system_error&) {
    // A stage that did not start: the one that did ends once the channels close and the decoder stops.
    decoded_rx.close();
    enhanced_tx.close();
    stop_decoder();
    // Only the reader can be running, because the writer is started second; it must be joined
    // before return, since destroying a joinable std::thread terminates the program.
    if (reader.joinable()) reader.join();
    return job_failed(AppError::internal("could not start frame threads"));
  }

  // Stays successful unless a break in the loop below sets it.
  JobResult<> loop;
  uint64_t frames = 0;
  std::exception_ptr fault;
  try {
    // Ends normally when the reader closes its sender and no frames remain.
    while (std::optional<Frame> frame = decoded_rx.receive()) {
      if (cancel.load(std::memory_order_acquire)) {
        loop = job_cancelled();
        break;
      }
      JobResult<Frame> enhanced = enhance(std::move(*frame));
      if (!enhanced) {
        loop = std::unexpected(enhanced.error());
        break;
      }
      // The encoder reads fixed-size frames, so an enhanced frame of the wrong size is refused
      // here instead of being sent on.
      if (enhanced->size() != enhanced_bytes) {
        loop = job_failed(AppError::make(ErrorCode::InferenceFailed));
        break;
      }
      // A send fails only after the writer has closed its receiver.
      if (!enhanced_tx.send(std::move(*enhanced))) {
        loop = job_failed(AppError::make(ErrorCode::EncodeFailed));
        break;
      }
      ++frames;
      // A failed progress result stops the job, and its error is returned as the result.
      if (auto reported = progress(frames); !reported) {
        loop = reported;
        break;
      }
    }
  } catch (...) {
    // An exception from enhance or progress is held until both threads have been joined, then
    // rethrown.
    fault = std::current_exception();
  }

  // Closing both channels lets a pending send in the reader and the writer's receive return, so
  // both joins can finish.
  decoded_rx.close();
  enhanced_tx.close();
  // On failure the decoder is stopped, so a reader waiting on the pipe sees its end; on success
  // the decoder has already reached the end of its stream.
  if (!loop || fault) stop_decoder();
  reader.join();
  writer.join();
  if (fault) std::rethrow_exception(fault);

  // The loop's own error takes precedence, then the reader's outcome, then the writer's, so a
  // cancellation seen in the loop is what the caller receives.
  if (!loop) return std::unexpected(loop.error());
  if (!reader_outcome) return job_failed(AppError::internal("frame reader panicked"));
  if (!*reader_outcome) return std::unexpected(reader_outcome->error());
  if (!writer_outcome) return job_failed(AppError::internal("frame writer panicked"));
  if (!*writer_outcome) return std::unexpected(writer_outcome->error());
  return frames;
}

}  // namespace corvel::video

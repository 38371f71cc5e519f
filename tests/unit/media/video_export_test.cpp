/*
 * Tests the video export helpers: number and timecode text, the exact ffmpeg argument lists for
 * the encoder probe, single-frame extraction and the export decoder and encoder, which features
 * map to a model, and the bit-rate, size and free-space estimates. Most argument tests compare the
 * whole list; the table-driven ones use `after` to pick out the word that follows a flag. The last
 * group runs `stream_frames`, which takes raw frames from a decoder pipe, passes each through an
 * enhancement callback and writes the result to an encoder pipe, reporting progress after each
 * frame. Two threads in `FakeProcesses` play the decoder and the encoder, so the tests can cover
 * truncated input, enhancement failure, cancellation and an encoder that has gone away.
 */
#include "corvel/video_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace corvel::video {
namespace {

namespace fs = std::filesystem;
using namespace options;
using Args = std::vector<std::string>;

// Only passed to the command builders; the tests compare `.args`, which start at the options, not
// at this path.
const fs::path kFfmpeg = "/opt/corvel/ffmpeg";

Args encoder_test_args(std::string_view encoder) { return encoder_test_command(kFfmpeg, encoder).args; }
Args frame_extract_args(const VideoInfo& info, uint64_t index) {
  return frame_extract_command(kFfmpeg, info, index).args;
}
Args export_decode_args(const VideoInfo& info) { return export_decode_command(kFfmpeg, info).args; }
Args export_encode_args(const VideoInfo& info, const FeatureOptions& options, std::string_view encoder,
                        const fs::path& partial) {
  return export_encode_command(kFfmpeg, info, options, encoder, partial).args;
}

// A 60 s clip of 1800 frames on stream 0, stereo by default. Its start offsets keep their
// defaults, which the encoder test sees as `-itsoffset 0`.
VideoInfo clip(uint32_t width, uint32_t height, uint32_t num, uint32_t den, uint32_t channels = 2) {
  VideoInfo info;
  info.path = "/videos/clip.mov";
  info.width = width;
  info.height = height;
  info.fps_num = num;
  info.fps_den = den;
  info.duration = 60.0;
  info.frames = 1800;
  info.stream_index = 0;
  info.audio_channels = channels;
  return info;
}

// The values that change from one source to the next, by their flag.
std::string after(const Args& args, std::string_view flag) {
  // Returns the word after the first match only: `-pix_fmt` appears twice in the encoder arguments
  // and yields the first value. A missing flag, or a flag in last place, gives "(absent)", which
  // the tests use to assert that a flag is not there.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "(absent)";
}

TEST(VideoNumbers, ShortestDecimalWithoutExponent) {
  // Negative zero prints as "0", 0.5 - 0.7 keeps all the digits needed to read the double back,
  // and 1e-7 is written out in full.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {60.0, "60"},
      {12.5, "12.5"},
      {0.5 - 0.7, "-0.19999999999999996"},
      {1e-7, "0.0000001"},
      {1800.0, "1800"},
      {59.94, "59.94"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(decimal_text(value), text) << value;
}

TEST(VideoNumbers, TimecodeRoundsToMilliseconds) {
  // Hours are not capped at two digits, negative and NaN inputs clamp to zero, and rounding
  // 59.9996 carries into the minutes.
  const std::vector<std::pair<double, std::string>> cases = {
      {3725.0042, "01:02:05.004"}, {0.25, "00:00:00.250"}, {360000.0, "100:00:00.000"},
      {-3.0, "00:00:00.000"},      {NAN, "00:00:00.000"},  {0.0005, "00:00:00.001"},
      {59.9996, "00:01:00.000"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(timecode(seconds), text) << seconds;
}

TEST(EncoderTest, ArgumentsCarryThePresetOnlyForNvenc) {
  EXPECT_EQ(
      encoder_test_args("libx264"),
      (Args{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=256x256:r=30", "-t",
            "0.1", "-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-f", "null", "-"}));
  // With nvenc, "-preset p5" sits between the codec name and "-profile:v"; the rest of the list is
  // the same as for libx264.
  EXPECT_EQ(encoder_test_args("h264_nvenc"), (Args{"-hide_banner",
                                                   "-loglevel",
                                                   "error",
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   "color=c=black:s=256x256:r=30",
                                                   "-t",
                                                   "0.1",
                                                   "-c:v",
                                                   "h264_nvenc",
                                                   "-preset",
                                                   "p5",
                                                   "-profile:v",
                                                   "high",
                                                   "-pix_fmt",
                                                   "yuv420p",
                                                   "-f",
                                                   "null",
                                                   "-"}));
}

TEST(FrameExtraction, SeeksOnTheInputSideToTheExactFrameTime) {
  VideoInfo info = clip(640, 360, 30, 1);
  // Frame 45 at 30/1 fps is 1.5 s, written with nine decimals as the value of "-ss". Index 4 is
  // that value in every extraction list, which the later checks rely on.
  EXPECT_EQ(frame_extract_args(info, 45), (Args{"-hide_banner",
                                                "-loglevel",
                                                "error",
                                                "-ss",
                                                "1.500000000",
                                                "-protocol_whitelist",
                                                "file",
                                                "-format_whitelist",
                                                "mov,mp4",
                                                "-i",
                                                "/videos/clip.mov",
                                                "-map",
                                                "0:0",
                                                "-vf",
                                                "format=rgb24",
                                                "-frames:v",
                                                "1",
                                                "-an",
                                                "-sn",
                                                "-pix_fmt",
                                                "rgb24",
                                                "-f",
                                                "rawvideo",
                                                "pipe:1"}));
  EXPECT_EQ(frame_extract_args(info, 0)[4], "0.000000000");

  // A 29.97 fps video: frame 30 lies at 1.001 s.
  EXPECT_EQ(frame_extract_args(clip(640, 360, 30000, 1001), 30)[4], "1.001000000");

  // The video stream's delay after the container start is added: a seek counts from the container.
  info.format_start = 0.5;
  info.video_start = 1.0;
  info.stream_index = 2;
  info.hdr = true;
  const Args late = frame_extract_args(info, 15);
  // Frame 15 at 30 fps is 0.5 s, plus the 1.0 s video start minus the 0.5 s container start, gives
  // 1.0 s.
  EXPECT_EQ(late[4], "1.000000000");
  EXPECT_EQ(after(late, "-map"), "0:2");
  // HDR sources get the tone-map chain ahead of the RGB conversion in the same filter argument.
  EXPECT_EQ(after(late, "-vf"), std::string(kToneMapChain) + ",format=rgb24");
}

TEST(VideoExportModel, OnlyUpscale2xAndDenoise) {
  // Both return a value on success and an error otherwise; only these two options succeed.
  EXPECT_EQ(*model_id(Upscale{Scale::Two}), "upscale-video");
  EXPECT_EQ(*model_id(Denoise{Strength::Light}), "denoise");
  for (const FeatureOptions& refused :
       std::vector<FeatureOptions>{Upscale{Scale::Four}, Sharpen{}, Deblur{}, Trim{}, Dereverb{}, Vocals{}}) {
    auto id = model_id(refused);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, ErrorCode::UnsupportedVideo);
    // Every refused feature gets the same code and the same text.
    EXPECT_EQ(id.error().message, "Video Studio supports Upscale 2× and Denoise.");
  }
}

TEST(VideoExportRates, BitRateAudioAndSizeEstimate) {
  // 10 s of 1920 x 1080 at 30 fps, stereo, denoise: ceil(10 x (16,000,000 + 192,000) / 8).
  VideoInfo info = clip(1920, 1080, 30, 1);
  info.duration = 10.0;
  // 16,000,000 is the video rate for 1080p at 30 fps and 192,000 the stereo audio rate: 10 x
  // 16,192,000 / 8 = 20,240,000 bytes.
  EXPECT_EQ(estimated_bytes(info, Denoise{}), 20'240'000u);
  info.audio_channels = 0;
  EXPECT_EQ(estimated_bytes(info, Denoise{}), 20'000'000u);

  // 60 s, denoise: the free-space need adds a fifth.
  info = clip(1920, 1080, 30, 1);
  // 60 x 16,192,000 / 8 = 121,440,000 bytes, and a fifth more is 145,728,000.
  EXPECT_EQ(free_space_need(info, Denoise{}), 145'728'000u);

  // 921,600 pixels is 1280 x 720 and is still in the 8 Mb/s tier; one pixel more moves to 16 Mb/s.
  // Above 3,686,400 pixels (2560 x 1440) the rate is 45 Mb/s. Any rate above 30 fps multiplies the
  // tier by 1.5, so 1080p gives 24 Mb/s instead of 16.
  EXPECT_EQ(video_bit_rate(921'600, 30.0), 8'000'000u);
  EXPECT_EQ(video_bit_rate(921'601, 30.0), 16'000'000u);
  EXPECT_EQ(video_bit_rate(3'686'401, 30.0), 45'000'000u);
  EXPECT_EQ(video_bit_rate(2'073'600, 30.000001), 24'000'000u);
  EXPECT_EQ(audio_bit_rate(1), 128'000u);
  // Six channels get the stereo rate, matching the downmix to two channels in the encoder
  // arguments.
  EXPECT_EQ(audio_bit_rate(6), 192'000u);
}

TEST(VideoExportCommands, DecoderPassesTheSourceFramesThrough) {
  VideoInfo info = clip(1920, 1080, 30000, 1001);
  info.stream_index = 1;
  // The source stream is selected by `stream_index`. The fps filter uses the source's own
  // fraction, and raw RGB frames go to standard output.
  EXPECT_EQ(export_decode_args(info), (Args{"-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-protocol_whitelist",
                                            "file",
                                            "-format_whitelist",
                                            "mov,mp4",
                                            "-i",
                                            "/videos/clip.mov",
                                            "-map",
                                            "0:1",
                                            "-vf",
                                            "fps=30000/1001",
                                            "-fps_mode",
                                            "passthrough",
                                            "-f",
                                            "rawvideo",
                                            "-pix_fmt",
                                            "rgb24",
                                            "pipe:1"}));
  EXPECT_EQ(export_decode_vf(clip(640, 360, 25, 1)), "fps=25/1");
  info.hdr = true;
  EXPECT_EQ(export_decode_vf(info), std::string(kToneMapChain) + ",fps=30000/1001");
}

TEST(VideoExportCommands, EncoderArgumentsWordForWord) {
  // Upscale 2x of 1920 x 1080 at 30 fps, stereo.
  EXPECT_EQ(
      export_encode_args(clip(1920, 1080, 30, 1), Upscale{Scale::Two}, "libx264", "/out/clip.mp4.partial"),
      (Args{"-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "rawvideo",
            "-pix_fmt",
            "rgb24",
            "-s",
            "3840x2160",
            "-r",
            "30/1",
            "-i",
            "pipe:0",
            "-itsoffset",
            "0",
            "-protocol_whitelist",
            "file",
            "-format_whitelist",
            "mov,mp4",
            "-i",
            "/videos/clip.mov",
            "-map",
            "0:v",
            "-map",
            "1:a:0?",
            "-c:v",
            "libx264",
            "-profile:v",
            "high",
            "-pix_fmt",
            "yuv420p",
            "-b:v",
            "45000000",
            "-maxrate",
            "67500000",
            "-bufsize",
            "90000000",
            "-g",
            "60",
            "-c:a",
            "aac",
            "-profile:a",
            "aac_low",
            "-ar",
            "48000",
            "-ac",
            "2",
            "-b:a",
            "192k",
            "-map_metadata",
            "-1",
            "-map_chapters",
            "-1",
            "-sn",
            "-dn",
            "-t",
            "60",
            "-movflags",
            "+faststart",
            "-f",
            "mp4",
            "-y",
            "/out/clip.mp4.partial"}));
}

TEST(VideoExportCommands, RatesSizesAndOffsetsBySource) {
  struct Case {
    std::string name;
    VideoInfo info;
    FeatureOptions options;
    std::string encoder;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // The video starts 0.2 s after the container; the encoder then seeks the audio input by that gap
  // instead of giving an offset.
  VideoInfo late = clip(640, 360, 30, 1);
  late.format_start = 0.5;
  late.video_start = 0.7;
  late.duration = 12.5;
  // Rates follow the tiers checked in `BitRateAudioAndSizeEstimate`. 60 fps doubles the GOP to 120
  // frames. Odd sizes are padded up to even ones and rated at the padded size. Mono stays mono at
  // 128k, and any other channel count, including none, encodes stereo at 192k.
  const std::vector<Case> cases = {
      {"denoise 1080p30",
       clip(1920, 1080, 30, 1),
       Denoise{},
       "libx264",
       {{"-s", "1920x1080"},
        {"-b:v", "16000000"},
        {"-maxrate", "24000000"},
        {"-bufsize", "32000000"},
        {"-g", "60"},
        {"-ac", "2"},
        {"-b:a", "192k"}}},
      {"upscale 1080p60",
       clip(1920, 1080, 60, 1),
       Upscale{Scale::Two},
       "libx264",
       {{"-s", "3840x2160"},
        {"-b:v", "67500000"},
        {"-maxrate", "101250000"},
        {"-bufsize", "135000000"},
        {"-g", "120"}}},
      {"denoise 720p60", clip(1280, 720, 60, 1), Denoise{}, "libx264", {{"-b:v", "12000000"}, {"-g", "120"}}},
      {"mono 29.97",
       clip(1280, 720, 30000, 1001, 1),
       Denoise{},
       "libx264",
       {{"-r", "30000/1001"}, {"-b:v", "8000000"}, {"-ac", "1"}, {"-b:a", "128k"}, {"-g", "60"}}},
      {"odd size padded",
       clip(1279, 719, 30, 1),
       Denoise{},
       "libx264",
       {{"-s", "1280x720"}, {"-b:v", "8000000"}}},
      {"5.1 source", clip(640, 360, 30, 1, 6), Denoise{}, "libx264", {{"-ac", "2"}, {"-b:a", "192k"}}},
      {"no audio keeps the audio arguments",
       clip(640, 360, 30, 1, 0),
       Denoise{},
       "libx264",
       {{"-c:a", "aac"}, {"-ac", "2"}, {"-b:a", "192k"}}},
      {"late video start",
       late,
       Denoise{},
       "libx264",
       {{"-ss", "0.19999999999999996"}, {"-itsoffset", "(absent)"}, {"-t", "12.5"}}},
      {"nvenc preset",
       clip(640, 360, 30, 1),
       Denoise{},
       "h264_nvenc",
       {{"-c:v", "h264_nvenc"}, {"-preset", "p5"}}},
      {"no preset otherwise", clip(640, 360, 30, 1), Denoise{}, "libx264", {{"-preset", "(absent)"}}},
  };
  for (const auto& c : cases) {
    const Args args = export_encode_args(c.info, c.options, c.encoder, "/out/x.mp4.partial");
    for (const auto& [flag, value] : c.expected) EXPECT_EQ(after(args, flag), value) << c.name << " " << flag;
  }
}

TEST(VideoExportFrames, PadEvenRepeatsLastColumnAndRow) {
  // 3 x 1 pixels, one byte value per pixel for readability.
  const std::vector<uint8_t> rgb = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  // The 3 x 1 frame becomes 4 x 2: the last pixel is repeated into the new column, then the whole
  // row is repeated into the new row.
  EXPECT_EQ(pad_even(rgb, 3, 1), (std::vector<uint8_t>{1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 3,  //
                                                       1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 3}));
  const std::vector<uint8_t> even(2 * 2 * 3, 7);
  // Even sizes come back unchanged.
  EXPECT_EQ(pad_even(even, 2, 2), even);
}

// ---- Frame stream over pipes --------------------------------------------------------------------------

struct Pipe {
  platform::UniqueFd read;
  platform::UniqueFd write;
  Pipe() {
    int fds[2];
    // Both ends close on exec; a failure throws instead of leaving invalid descriptors.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = platform::UniqueFd(fds[0]);
    write = platform::UniqueFd(fds[1]);
  }
};

// A stand-in decoder writing `frames` frames (each filled with its index) and then `tail` bytes; and a
// stand-in encoder that collects everything written to it.
struct FakeProcesses {
  Pipe decoder;
  Pipe encoder;
  std::thread decoder_thread;
  std::thread encoder_thread;
  std::string encoded;
  std::atomic<bool> stopped{false};

  FakeProcesses(size_t frame_bytes, int frames, size_t tail, bool encoder_reads = true) {
    // With SIGPIPE ignored, a write to a pipe whose reader is gone fails with an error instead of
    // ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The decoder's write end moves into the thread, and `decoder.write` is left moved-from. Each
    // frame's bytes are its index, so the test can tell frames apart. The loop ends early on a
    // short write or once `stopped` is set.
    decoder_thread = std::thread([this, frame_bytes, frames, tail, fd = std::move(decoder.write)]() mutable {
      for (int i = 0; i < frames && !stopped; ++i) {
        std::vector<uint8_t> frame(frame_bytes, static_cast<uint8_t>(i));
        if (::write(fd.get(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
      }
      std::vector<uint8_t> partial(tail, 0xEE);
      // `tail` bytes after the whole frames leave a partial last frame for the reader.
      if (tail > 0) (void)!::write(fd.get(), partial.data(), partial.size());
    });
    if (!encoder_reads) {
      // Replacing the read end releases it, so writes into `encoder.write` fail.
      encoder.read = platform::UniqueFd();  // an encoder that has gone away
      return;
    }
    // Collects everything until the write end is released and `read` returns 0, or until a read
    // error.
    encoder_thread = std::thread([this, fd = std::move(encoder.read)]() mutable {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        encoded.append(buffer, static_cast<size_t>(n));
    });
  }
  // Setting `stopped` lets a long decoder loop end, so the joins cannot wait for all of its
  // frames.
  ~FakeProcesses() {
    stopped = true;
    if (decoder_thread.joinable()) decoder_thread.join();
    if (encoder_thread.joinable()) encoder_thread.join();
  }
  // Joins the decoder unconditionally, so it must run once and only after the decoder can finish.
  // It finishes when its frames run out, when `stopped` is set from the stop callback, or when a
  // write fails. The encoder join also needs `stream_frames` to have released its write end.
  void finish() {
    decoder_thread.join();
    if (encoder_thread.joinable()) encoder_thread.join();
  }
};

JobResult<std::vector<uint8_t>> identity(std::vector<uint8_t> frame) { return frame; }

TEST(VideoFrameStreamConcurrency, EveryFrameReachesTheEncoderInOrderPaddedWhenOdd) {
  // 9-byte frames of 3 x 1 RGB pixels; the odd size makes every frame padded on its way to the
  // encoder.
  const FrameGeometry geometry{3, 1, 3, 1};
  FakeProcesses fake(9, 5, 0);
  std::vector<uint64_t> reported;
  std::atomic<bool> cancel{false};
  auto frames = stream_frames(
      geometry, std::move(fake.decoder.read), std::move(fake.encoder.write), cancel, identity,
      [&](uint64_t n) -> JobResult<> {
        reported.push_back(n);
        return {};
      },
      [] {});
  fake.finish();
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, 5u);
  EXPECT_EQ(reported, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // Each frame padded to 4 x 2 = 24 bytes, carrying its index.
  ASSERT_EQ(fake.encoded.size(), 5u * 24);
  // Byte 23 is the last byte of a padded 4 x 2 frame, a copy of the last source pixel, so it still
  // carries the frame's index.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(fake.encoded[i * 24 + 23], static_cast<char>(i));
}

TEST(VideoFrameStreamConcurrency, TruncatedLastFrameIsCorrupt) {
  // Three whole 12-byte frames of 2 x 2 RGB, then 5 stray bytes.
  FakeProcesses fake(12, 3, 5);
  std::atomic<bool> cancel{false};
  auto frames = stream_frames(
      {2, 2, 2, 2}, std::move(fake.decoder.read), std::move(fake.encoder.write), cancel, identity,
      [](uint64_t) -> JobResult<> { return {}; }, [] {});
  fake.finish();
  ASSERT_FALSE(frames);
  // A truncated frame is a failure, not a cancellation.
  ASSERT_EQ(frames.error().kind, JobFailure::Kind::Failed);
  EXPECT_EQ(frames.error().error->code, ErrorCode::CorruptFile);
  EXPECT_EQ(fake.encoded.size(), 3u * 12);  // the whole frames still went to the encoder
}

TEST(VideoFrameStreamConcurrency, EnhancementFailureOnFrameKEndsTheStreamWithIt) {
  // A long decoder: the failure must stop it instead of waiting for all of its frames.
  FakeProcesses fake(12, 100000, 0);
  std::atomic<bool> cancel{false};
  std::atomic<int> stops{0};
  int seen = 0;
  auto frames = stream_frames(
      {2, 2, 2, 2}, std::move(fake.decoder.read), std::move(fake.encoder.write), cancel,
      [&](std::vector<uint8_t> frame) -> JobResult<std::vector<uint8_t>> {
        // The 57th enhancement fails; its error code must come through to the result unchanged.
        if (++seen == 57) return job_failed(AppError::make(ErrorCode::ModelMissing));
        return frame;
      },
      [](uint64_t) -> JobResult<> { return {}; },
      [&] {
        ++stops;
        // Lets the 100,000-frame decoder thread stop, so `finish` can join it.
        fake.stopped = true;
      });
  fake.finish();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().error->code, ErrorCode::ModelMissing);
  // The stop callback runs exactly once, even though the stream stops because of a failure.
  EXPECT_EQ(stops.load(), 1);
  // The 56 frames enhanced before the failure still reach the encoder; the failed frame does not.
  EXPECT_EQ(fake.encoded.size(), 56u * 12);
}

TEST(VideoFrameStreamConcurrency, EnhancedFrameOfTheWrongSizeIsAnInferenceFailure) {
  FakeProcesses fake(12, 3, 0);
  std::atomic<bool> cancel{false};
  // The enhanced frame is expected at 4 x 4, but `identity` returns the 12 bytes of a 2 x 2 frame.
  auto frames = stream_frames(
      {2, 2, 4, 4}, std::move(fake.decoder.read), std::move(fake.encoder.write), cancel, identity,
      [](uint64_t) -> JobResult<> { return {}; }, [&] { fake.stopped = true; });
  fake.finish();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().error->code, ErrorCode::InferenceFailed);
}

TEST(VideoFrameStreamConcurrency, CancelFromProgressStopsTheDecoder) {
  FakeProcesses fake(12, 100000, 0);
  std::atomic<bool> cancel{false};
  auto frames = stream_frames(
      {2, 2, 2, 2}, std::move(fake.decoder.read), std::move(fake.encoder.write), cancel, identity,
      [&](uint64_t n) -> JobResult<> {
        if (n == 10) {
          cancel = true;
          // The progress callback both raises the shared flag and returns a cancellation; the
          // result must report a cancellation, not a failure.
          return job_cancelled();
        }
        return {};
      },
      [&] { fake.stopped = true; });
  fake.finish();
  ASSERT_FALSE(frames);
  EXPECT_TRUE(frames.error().is_cancelled());
}

TEST(VideoFrameStreamConcurrency, EncoderGoneIsAnEncodeFailure) {
  // The encoder's read end is released before any frame is written.
  FakeProcesses fake(12, 100, 0, /*encoder_reads=*/false);
  std::atomic<bool> cancel{false};
  auto frames = stream_frames(
      {2, 2, 2, 2}, std::move(fake.decoder.read), std::move(fake.encoder.write), cancel, identity,
      [](uint64_t) -> JobResult<> { return {}; }, [&] { fake.stopped = true; });
  fake.finish();
  ASSERT_FALSE(frames);
  // With SIGPIPE ignored, the failing write to the encoder becomes an `EncodeFailed` result.
  EXPECT_EQ(frames.error().error->code, ErrorCode::EncodeFailed);
}

}  // namespace
}  // namespace corvel::video

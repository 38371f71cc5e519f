// The Video studio's ffmpeg runs on real clips made by the tests, and the export around fake tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvel/ffmpeg.h"
#include "corvel/image.h"
#include "corvel/video_export.h"
#include "support/temp_dir.h"
#include "support/video_clips.h"

namespace corvel::video {
namespace {

namespace fs = std::filesystem;
using namespace options;
using namespace std::chrono_literals;

// The ffmpeg binary set at build time. The helpers below run it directly, so reference frames and
// sound come from the decoder itself and not from the code under test.
const fs::path kFfmpeg = CORVEL_FFMPEG_PATH;

// Each call makes a new shared flag, so a flag set in one check never reaches another. flag(true)
// gives a flag that is already cancelled.
CancelFlag flag(bool set = false) { return std::make_shared<std::atomic<bool>>(set); }

VideoTools tools() {
  // Uses the build-time ffmpeg and ffprobe and leaves the other three members empty. Each call
  // builds a new object, so an encoder result kept by one VideoTools is not seen by the next.
  return VideoTools{CORVEL_FFMPEG_PATH, CORVEL_FFPROBE_PATH, std::nullopt, {}, std::nullopt};
}

// A clip as the Video studio opens it.
VideoInfo probed(const fs::path& path) {
  auto info = tools().probe(path);
  // On a failed probe, the expectation records the error and a default VideoInfo is returned, so
  // the test fails on its later checks instead of dereferencing an error.
  EXPECT_TRUE(info) << info.error();
  return info ? *info : VideoInfo{};
}

std::vector<uint8_t> run(const ffmpeg::Command& command) {
  auto out = ffmpeg::capture(command, {}, {});
  // A failed capture is recorded and gives an empty vector, so a later size or equality check
  // fails on its own.
  EXPECT_TRUE(out) << "ffmpeg failed";
  return out ? *out : std::vector<uint8_t>{};
}

// Every frame of the video stream as the decoder gives them, without any frame-rate conversion.
std::vector<uint8_t> all_frames(const fs::path& path, std::string_view pix_fmt = "rgb24") {
  ffmpeg::Command command = ffmpeg::command(kFfmpeg);
  command.input(path);
  // passthrough stops ffmpeg from dropping or duplicating frames. The byte count divided by one
  // frame's size is then the stream's real frame count.
  command.args_add(
      {"-map", "0:v:0", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"});
  return run(command);
}

nlohmann::json probe_streams(const fs::path& path) {
  ffmpeg::Command command = ffmpeg::command(CORVEL_FFPROBE_PATH);
  command.args_add({"-show_streams", "-show_format", "-of", "json"});
  // The input path comes after every option. Output that is not JSON makes nlohmann's parse throw,
  // and gtest reports that as a failure of the test.
  command.arg(path);
  const auto out = run(command);
  return nlohmann::json::parse(out.begin(), out.end());
}

double mean(std::span<const uint8_t> bytes) {
  double sum = 0;
  for (uint8_t b : bytes) sum += b;
  // The average byte value, used as a brightness measure: a frame of all 255 gives 255, and an
  // empty span gives 0 rather than dividing by zero.
  return bytes.empty() ? 0.0 : sum / static_cast<double>(bytes.size());
}

// The first audio track as mono 48 kHz samples.
std::vector<float> sound_of(const fs::path& path) {
  ffmpeg::Command sound = ffmpeg::command(kFfmpeg);
  sound.input(path);
  // Mixing down to one channel and resampling to 48 kHz means that a sample index divided by 48000
  // is a time in seconds.
  sound.args_add({"-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "f32le", "pipe:1"});
  const auto pcm = run(sound);
  // Four bytes per f32le sample. Integer division drops a trailing partial sample, if there is
  // one.
  std::vector<float> samples(pcm.size() / 4);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 4);
  return samples;
}

std::span<const uint8_t> frame_of(const std::vector<uint8_t>& frames, size_t frame_bytes, size_t k) {
  // Frame k of a packed raw buffer starts at k * frame_bytes. For example, frame 13 of a 64 x 48
  // rgb24 stream starts at 13 * 9216 = 119808.
  return std::span(frames).subspan(k * frame_bytes, frame_bytes);
}

// ---- Frame extraction --------------------------------------------------------------------------------

// The seek as written before the input, moved behind it: ffmpeg then decodes from the start up to the
// frame. Both must give the same bytes.
ffmpeg::Command output_side_seek(ffmpeg::Command command) {
  // The command must hold "-ss" followed by its time and "-i" followed by the input. The iterator
  // steps below rely on both pairs being present.
  auto& a = command.args;
  auto ss = std::find(a.begin(), a.end(), "-ss");
  // The time is copied before the erase, because erase invalidates ss.
  const std::string time = *(ss + 1);
  a.erase(ss, ss + 2);
  // "-i" is searched for again after the erase, since the earlier iterators are no longer valid.
  auto input = std::find(a.begin(), a.end(), "-i");
  // Inserted after "-i <path>", so the seek applies to the output and ffmpeg decodes and discards
  // every frame up to that time.
  a.insert(input + 2, {"-ss", time});
  return command;
}

TEST(VideoFrameExtraction, InputSideSeekGivesTheExactFrame) {
  test::TempDir dir;
  test::ClipSettings settings;  // 64 x 48, every frame different, a keyframe every 12
  // At this rate, frame times are not whole milliseconds. For example, frame 13 sits at 13 * 1001
  // / 30000 ≈ 0.4338 s, so a seek time rounded the wrong way lands on a neighbouring frame.
  settings.rate = "30000/1001";
  settings.seconds = 2.1;
  ASSERT_TRUE(test::make_clip(dir / "clip.mp4", settings));
  const auto frames = all_frames(dir / "clip.mp4");
  const size_t frame_bytes = 64 * 48 * 3;
  const VideoInfo info = probed(dir / "clip.mp4");
  // The probed count must equal the decoded count, so index k names the same frame for both.
  ASSERT_EQ(info.frames, frames.size() / frame_bytes);
  // 0 is the first frame and 13 is one past the keyframe at 12. 59 is the frame before the
  // keyframe at 60, the farthest one from its keyframe at 48.
  for (uint64_t k : {0, 13, 59}) {
    const auto seeked = run(frame_extract_command(kFfmpeg, info, k));
    // Each frame must match both the output-side decode from the start and, below, the decoder's
    // own frame k.
    EXPECT_EQ(seeked, run(output_side_seek(frame_extract_command(kFfmpeg, info, k)))) << k;
    ASSERT_EQ(seeked.size(), frame_bytes) << k;
    EXPECT_TRUE(std::ranges::equal(seeked, frame_of(frames, frame_bytes, k))) << k;
  }
}

TEST(VideoFrameExtraction, LateVideoStartCountsFramesFromTheVideoStream) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_late_start_clip(dir / "late.mp4"));
  const VideoInfo info = probed(dir / "late.mp4");
  // The clip's video stream begins half a second into the file.
  ASSERT_EQ(info.video_start, 0.5);
  ASSERT_EQ(info.frames, 60u);
  const size_t frame_bytes = 64 * 48 * 3;
  // 29 and 30 straddle the flash, and 59 is the last frame. Counting from the file's start instead
  // of the video stream would shift every index by 15 frames (0.5 s at 30 fps).
  for (uint64_t k : {29, 30, 59}) {
    const auto frame = run(frame_extract_command(kFfmpeg, info, k));
    ASSERT_EQ(frame.size(), frame_bytes);
    // The check holds both ways: frame 30 must be bright, and the other two must not be.
    EXPECT_EQ(mean(frame) > 200, k == 30) << "frame " << k << " mean " << mean(frame);
  }
  // The display picture of the flash frame.
  auto png = tools().extract_frame(info, 30, dir.path());
  ASSERT_TRUE(png) << png.error();
  EXPECT_TRUE(png->filename().native().ends_with("-frame.png"));
  const auto decoded = image::import_from_path(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->image.width, 64u);
  // A mean above 200 shows that the PNG holds the flash frame and not a neighbour.
  EXPECT_GT(mean(decoded->image.rgb), 200);
}

TEST(VideoFrameExtraction, LateFrameOfALongerClipComesQuickly) {
  test::TempDir dir;
  test::ClipSettings settings;
  settings.width = 160;
  settings.height = 90;
  settings.seconds = 40;
  settings.audio_channels = 0;
  // With a keyframe every 60 frames, frame 1190 follows the keyframe at 1140. The clip holds 1200
  // frames at the default 30 fps.
  settings.keyframe_interval = 60;
  ASSERT_TRUE(test::make_clip(dir / "long.mp4", settings));
  const VideoInfo info = probed(dir / "long.mp4");
  // Only the input-side extraction is timed. The output-side run below, which decodes from the
  // start, is untimed and only checks the bytes.
  const auto start = std::chrono::steady_clock::now();
  const auto late = run(frame_extract_command(kFfmpeg, info, 1190));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(late, run(output_side_seek(frame_extract_command(kFfmpeg, info, 1190))));
  // The seek jumps to the keyframe before the frame: far below the 30-second limit of a capture.
  EXPECT_LT(elapsed, 5s);
}

TEST(VideoFrameExtraction, RefusedIndexAndShortFrame) {
  test::TempDir dir;
  test::ClipSettings settings;
  settings.seconds = 0.5;
  ASSERT_TRUE(test::make_clip(dir / "clip.mp4", settings));
  VideoInfo info = probed(dir / "clip.mp4");
  // 0.5 s at the default 30 fps gives frames 0 to 14.
  ASSERT_EQ(info.frames, 15u);
  // Index 15 is one past the last frame and is refused with the message the user sees.
  auto outside = tools().extract_frame(info, 15, dir.path());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "This frame is outside the video.");

  // A frame past the real end of the stream gives no bytes.
  info.frames = 100;
  auto past_end = tools().extract_frame(info, 90, dir.path());
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().code, ErrorCode::CorruptFile);
  // Nothing is left behind.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().native().ends_with("-frame.png")) << entry.path();
}

// ---- Encoder test ------------------------------------------------------------------------------------

TEST(VideoEncoderCheck, ResultIsKeptButACancelledTestIsNot) {
  test::TempDir dir;
  const fs::path missing = dir / "no-ffmpeg";
  {
    VideoTools check = tools();
    // An already-set flag gives a cancelled error. The next call still runs the test and finds the
    // encoder, so that cancellation was not kept.
    EXPECT_TRUE(check.encoder_cancellable(flag(true)).error().is_cancelled());
    auto name = check.encoder_cancellable(flag());
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "libx264");
    // Kept: no tool is run again.
    check.ffmpeg = missing;
    EXPECT_EQ(*check.encoder_cancellable(flag()), "libx264");
  }
  {
    VideoTools check = tools();
    // An encoder name ffmpeg does not know makes the test fail with EncodeFailed.
    check.h264_encoder = "no_such_encoder";
    auto first = check.encoder_cancellable(flag());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().error->code, ErrorCode::EncodeFailed);
    // A failure stays too, even once the tool could not run at all.
    check.ffmpeg = missing;
    auto again = check.encoder_cancellable(flag());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
  }
  {
    // Cancelled while the test runs: not kept, the next export tests again.
    test::write_file(dir / "slow-ffmpeg", "#!/bin/sh\nexec sleep 10\n");
    fs::permissions(dir / "slow-ffmpeg", fs::perms::owner_all);
    VideoTools check = tools();
    check.ffmpeg = dir / "slow-ffmpeg";
    CancelFlag cancel = flag();
    // The flag is set 100 ms into the check, long before the script's 10 s sleep would end.
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(100ms);
      cancel->store(true);
    });
    auto cut = check.encoder_cancellable(cancel);
    canceller.join();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is_cancelled());
    // The real ffmpeg gives libx264 here only if the cancelled outcome was not stored.
    check.ffmpeg = kFfmpeg;
    EXPECT_EQ(*check.encoder_cancellable(flag()), "libx264");
  }
}

TEST(VideoEncoderCheck, ATestOutOfTimeIsNotKept) {
  test::TempDir dir;
  test::write_file(dir / "slow-ffmpeg", "#!/bin/sh\nexec sleep 10\n");
  fs::permissions(dir / "slow-ffmpeg", fs::perms::owner_all);
  VideoTools check = tools();
  check.ffmpeg = dir / "slow-ffmpeg";
  // With a 200 ms limit, the 10 s sleep runs out of time and is reported as EncodeFailed.
  check.encoder_test_limit = 200ms;
  // This export fails: the encoder could not be shown to work...
  auto slow = check.encoder_cancellable(flag());
  ASSERT_FALSE(slow);
  ASSERT_TRUE(slow.error().error);
  EXPECT_EQ(slow.error().error->code, ErrorCode::EncodeFailed);
  // ...but the next export tests again (a real failure stays: ResultIsKeptButACancelledTestIsNot).
  check.ffmpeg = kFfmpeg;
  // The default capture limit is restored, so the real encoder test has its usual time.
  check.encoder_test_limit = ffmpeg::kCaptureLimit;
  auto again = check.encoder_cancellable(flag());
  ASSERT_TRUE(again) << again.error().error->debug();
  EXPECT_EQ(*again, "libx264");
}

// ---- Export ------------------------------------------------------------------------------------------

JobResult<std::vector<uint8_t>> keep(std::vector<uint8_t> frame) { return frame; }

// The export's result, plus every count passed to the progress callback, in call order.
struct Exported {
  JobResult<fs::path> result;
  std::vector<uint64_t> progress;
};

Exported export_clip(const fs::path& ffmpeg_path, const VideoInfo& info, const fs::path& folder,
                     const FrameEnhancer& enhance = keep, CancelFlag cancel = flag(),
                     const FeatureOptions& options = Denoise{}) {
  Exported out;
  // Reserves the final and partial paths for "export.mp4" in the folder. The success test checks
  // that final name.
  auto reserved = image::reserve_export_paths(folder, "export", "mp4");
  EXPECT_TRUE(reserved);
  auto partial = PartialOutput::create(reserved->partial_path);
  EXPECT_TRUE(partial);
  fs::path final_path = reserved->final_path;
  out.result = run_export(ffmpeg_path, info, options, "libx264", final_path, partial->path(), cancel, enhance,
                          [&](uint64_t n) -> JobResult<> {
                            out.progress.push_back(n);
                            return {};
                          });
  // The partial is kept only on success. The failure tests check that the folder is then left
  // empty.
  if (out.result) partial->keep();
  return out;
}

// A fake ffmpeg: as a decoder ("-map 0:..." among its arguments) it runs `decoder`, as an encoder it
// reads its input to the end and writes a small file to its last argument.
fs::path fake_ffmpeg(const fs::path& dir, std::string_view decoder) {
  const fs::path tool = dir / "fake-ffmpeg";
  test::write_file(tool,
                   "#!/bin/bash\n"
                   "for last; do :; done\n"
                   "if [[ \" $* \" == *' -fps_mode passthrough '* ]]; then\n" +
                       std::string(decoder) +
                       "\nelse\n  cat > /dev/null; echo mp4 > \"$last\"; exit 0\nfi\n");
  fs::permissions(tool, fs::perms::owner_all);
  return tool;
}

// Processes (zombies included) whose parent is this test program.
int child_processes() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  // Entries of /proc that are not processes have no status file. The stream then fails and the
  // loop counts nothing for them.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string key;
    // Reads one word per line and discards the rest of the line until "PPid:". A zombie keeps its
    // /proc entry, so an unreaped child is still counted.
    while (status >> key) {
      if (key == "PPid:") {
        std::string parent;
        status >> parent;
        if (parent == self) ++count;
        break;
      }
      std::getline(status, key);
    }
  }
  return count;
}

bool no_entries(const fs::path& dir, std::string_view suffix) {
  // Only the folder's direct entries are checked, with no recursion.
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().native().ends_with(suffix)) return false;
  return true;
}

TEST(VideoExportPipeline, FakeDecoderFailuresAndTheirCodes) {
  test::TempDir dir;
  VideoInfo info;
  info.path = dir / "clip.mp4";
  test::write_file(info.path, "x");
  info.width = 4;
  info.height = 2;
  info.fps_num = 30;
  info.fps_den = 1;
  info.frames = 3;
  info.duration = 0.1;
  // 4 x 2 pixels x 3 bytes = 24 bytes.
  const std::string frame = "head -c 24 /dev/zero";  // one 4 x 2 RGB frame
  struct Case {
    std::string name;
    std::string decoder;
    ErrorCode code;
  };
  // 60 bytes are two frames plus a 12-byte piece (CorruptFile). 72 bytes are all three frames, but
  // the exit code is 1 (EncodeFailed). No bytes at all is EncodeFailed as well.
  const std::vector<Case> cases = {
      {"truncated last frame", "head -c 60 /dev/zero", ErrorCode::CorruptFile},
      {"exit 1 after all frames", "head -c 72 /dev/zero; exit 1", ErrorCode::EncodeFailed},
      {"no frame at all", "exit 0", ErrorCode::EncodeFailed},
  };
  for (const auto& c : cases) {
    test::TempDir out;
    const Exported exported = export_clip(fake_ffmpeg(dir.path(), c.decoder), info, out.path());
    ASSERT_FALSE(exported.result) << c.name;
    ASSERT_TRUE(exported.result.error().error) << c.name;
    EXPECT_EQ(exported.result.error().error->code, c.code) << c.name;
    EXPECT_TRUE(fs::is_empty(out.path())) << c.name << ": neither the partial nor the final file is left";
  }
  test::TempDir out;
  const Exported good = export_clip(fake_ffmpeg(dir.path(), "head -c 72 /dev/zero"), info, out.path());
  ASSERT_TRUE(good.result) << good.result.error().error->debug();
  EXPECT_EQ(good.result->filename(), "export.mp4");
  // Progress counts frames done, starting at 1, one call per frame.
  EXPECT_EQ(good.progress, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(no_entries(out.path(), ".partial"));
}

TEST(VideoExportPipeline, EnhancementFailureOnFrameKIsTheExportsFailure) {
  test::TempDir dir;
  test::ClipSettings settings;
  settings.seconds = 3;
  ASSERT_TRUE(test::make_clip(dir / "clip.mp4", settings));
  const VideoInfo info = probed(dir / "clip.mp4");
  int seen = 0;
  test::TempDir out;
  const Exported exported = export_clip(kFfmpeg, info, out.path(), [&](std::vector<uint8_t> frame) {
    // Fails on the 57th frame handed to the enhancer.
    if (++seen == 57)
      return JobResult<std::vector<uint8_t>>(job_failed(AppError::make(ErrorCode::GpuMemory)));
    return JobResult<std::vector<uint8_t>>(std::move(frame));
  });
  ASSERT_FALSE(exported.result);
  EXPECT_EQ(exported.result.error().error->code, ErrorCode::GpuMemory);
  // Only the 56 frames that passed the enhancer were reported, none after the failure.
  EXPECT_EQ(exported.progress.size(), 56u);
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST(VideoExportPipeline, CancelMidExportLeavesNoFileAndNoProcess) {
  test::TempDir dir;
  test::ClipSettings settings;
  settings.seconds = 4;
  ASSERT_TRUE(test::make_clip(dir / "clip.mp4", settings));
  const VideoInfo info = probed(dir / "clip.mp4");
  test::TempDir out;
  // Cancelled while the frames flow, seen by the progress report at frame 20.
  const Exported cancelled = [&] {
    Exported result;
    auto reserved = image::reserve_export_paths(out.path(), "cancelled", "mp4");
    auto partial = PartialOutput::create(reserved->partial_path);
    fs::path final_path = reserved->final_path;
    CancelFlag stop = flag();
    result.result = run_export(kFfmpeg, info, Denoise{}, "libx264", final_path, partial->path(), stop, keep,
                               [&](uint64_t n) -> JobResult<> {
                                 // The flag is set when frame 20 is reported, and the callback
                                 // then returns cancelled, so the export stops while frames are
                                 // still flowing.
                                 if (n == 20) stop->store(true);
                                 return stop->load() ? job_cancelled() : JobResult<>();
                               });
    return result;
  }();
  ASSERT_FALSE(cancelled.result);
  EXPECT_TRUE(cancelled.result.error().is_cancelled());
  // Two checks are needed, since "cancelled.mp4.partial" does not end in "cancelled.mp4".
  EXPECT_TRUE(no_entries(out.path(), "cancelled.mp4.partial"));
  EXPECT_TRUE(no_entries(out.path(), "cancelled.mp4"));
  // Zombies count too, so this also shows that every ffmpeg child was waited for.
  EXPECT_EQ(child_processes(), 0) << "no ffmpeg is left running or unreaped";
}

// ---- Real exports ------------------------------------------------------------------------------------

struct StreamSummary {
  int video_frames = 0;
  int audio_channels = -1;  // -1: no audio track
  std::string audio_codec;
  uint32_t width = 0;
  uint32_t height = 0;
};

StreamSummary summarize(const fs::path& path) {
  StreamSummary s;
  const nlohmann::json probed = probe_streams(path);
  // Every stream is visited, so a later stream of the same type overwrites the fields.
  for (const auto& stream : probed["streams"]) {
    if (stream["codec_type"] == "video") {
      s.width = stream["width"];
      s.height = stream["height"];
    }
    if (stream["codec_type"] == "audio") {
      s.audio_channels = stream["channels"];
      s.audio_codec = stream["codec_name"];
    }
  }
  EXPECT_GT(s.width, 0u) << "no video stream in " << path;
  if (s.width > 0)
    s.video_frames = static_cast<int>(all_frames(path).size() / (size_t{s.width} * s.height * 3));
  return s;
}

TEST(VideoExportReal, FramesInEqualFramesOutWithTheAudioChannelsOfTheRules) {
  struct Case {
    uint32_t channels;
    int expected_channels;
  };
  // Mono stays mono, six channels become stereo, and no audio stays none (-1).
  for (const Case c : {Case{1, 1}, Case{6, 2}, Case{0, -1}}) {
    test::TempDir dir;
    test::ClipSettings settings;
    settings.audio_channels = c.channels;
    settings.seconds = 0.5;
    ASSERT_TRUE(test::make_clip(dir / "clip.mov", settings));
    const VideoInfo info = probed(dir / "clip.mov");
    const Exported exported = export_clip(kFfmpeg, info, dir.path());
    ASSERT_TRUE(exported.result) << exported.result.error().error->debug();
    const StreamSummary out = summarize(*exported.result);
    // 0.5 s at 30 fps gives 15 frames.
    EXPECT_EQ(out.video_frames, 15) << c.channels;
    EXPECT_EQ(out.width, 64u);
    EXPECT_EQ(out.height, 48u);
    EXPECT_EQ(out.audio_channels, c.expected_channels) << c.channels;
    if (c.expected_channels > 0) {
      EXPECT_EQ(out.audio_codec, "aac");
    }
  }
}

TEST(VideoExportReal, LateVideoStartKeepsEveryFrameAndTheSoundInSync) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_late_start_clip(dir / "late.mp4"));
  const Exported exported = export_clip(kFfmpeg, probed(dir / "late.mp4"), dir.path());
  ASSERT_TRUE(exported.result) << exported.result.error().error->debug();

  const auto gray = all_frames(*exported.result, "gray");
  const size_t frame_bytes = 64 * 48;
  // 2 s at 30 fps is 60 frames. A duplicated first frame filling the late start would make it 75.
  ASSERT_EQ(gray.size(), 60 * frame_bytes) << "every source frame, and no copy of the first";
  int flash = -1;
  for (size_t k = 0; k < 60; ++k)
    if (mean(frame_of(gray, frame_bytes, k)) > 128) flash = static_cast<int>(k);
  EXPECT_EQ(flash, 30);

  const std::vector<float> samples = sound_of(*exported.result);
  const auto onset = std::ranges::find_if(samples, [](float v) { return std::abs(v) > 0.1f; });
  ASSERT_NE(onset, samples.end());
  const double beep_seconds = static_cast<double>(onset - samples.begin()) / 48000.0;
  // The beep must start within one frame of the flash: frame 30 / 30 = 1.0 s.
  EXPECT_NEAR(beep_seconds, flash / 30.0, 1.0 / 30.0);
}

TEST(VideoExportReal, LateVideoStartKeepsTheSoundOfTheLastHalfSecond) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_late_start_clip(dir / "late.mp4"));
  const Exported exported = export_clip(kFfmpeg, probed(dir / "late.mp4"), dir.path());
  ASSERT_TRUE(exported.result) << exported.result.error().error->debug();

  // The sound lasts as long as the 2 s of video (an AAC frame more at most).
  const std::vector<float> samples = sound_of(*exported.result);
  // 2 s at 48 kHz is 96000 samples. The check allows 480 samples (10 ms) short and 2048 over.
  EXPECT_GE(samples.size(), size_t{48000} * 2 - 480);
  EXPECT_LE(samples.size(), size_t{48000} * 2 + 2048);
  // The second beep, 2.1 s to 2.4 s in the source, lies under frames 48 to 57 of the export.
  const auto loud = [](float v) { return std::abs(v) > 0.1f; };
  // 1.3 s * 48000 = 62400, so the search starts after the first beep.
  const auto first_beep_end = static_cast<size_t>(1.3 * 48000);
  ASSERT_GT(samples.size(), first_beep_end);
  const auto onset = std::find_if(samples.begin() + first_beep_end, samples.end(), loud);
  ASSERT_NE(onset, samples.end()) << "the sound of the last half second is missing";
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  // 2.1 s in the source minus the 0.5 s video start gives 1.6 s, which is frame 48 at 30 fps.
  EXPECT_NEAR(static_cast<double>(onset - samples.begin()) / 48000.0, 1.6, 1.0 / 30.0);
  // rend() - last is the index of the last loud sample plus one. 2.4 - 0.5 = 1.9 s, which is frame
  // 57.
  EXPECT_NEAR(static_cast<double>(samples.rend() - last) / 48000.0, 1.9, 1.0 / 30.0);
}

TEST(VideoExportReal, RotatedClipExportsUpright) {
  test::TempDir dir;
  test::ClipSettings settings;
  settings.video_source = "testsrc";  // large shapes: a turned picture differs clearly
  ASSERT_TRUE(test::make_clip(dir / "flat.mp4", settings));
  ASSERT_TRUE(test::make_rotated_copy(dir / "flat.mp4", dir / "turned.mp4"));
  const VideoInfo info = probed(dir / "turned.mp4");
  // The 64 x 48 source, turned a quarter, is 48 wide.
  ASSERT_EQ(info.width, 48u);  // the size after rotation
  const Exported exported = export_clip(kFfmpeg, info, dir.path());
  ASSERT_TRUE(exported.result) << exported.result.error().error->debug();
  const StreamSummary out = summarize(*exported.result);
  EXPECT_EQ(out.width, 48u);
  EXPECT_EQ(out.height, 64u);
  // The exported picture is the source as a player shows it (turned), within the encoder's loss.
  const auto shown = all_frames(dir / "turned.mp4");
  const auto exported_frames = all_frames(*exported.result);
  const size_t frame_bytes = 48 * 64 * 3;
  ASSERT_GE(exported_frames.size(), frame_bytes);
  double difference = 0;
  // Only the first frame is compared, as a sum of absolute byte differences.
  for (size_t i = 0; i < frame_bytes; ++i) difference += std::abs(int(shown[i]) - int(exported_frames[i]));
  EXPECT_LT(difference / frame_bytes, 12.0);
}

TEST(VideoExportReal, TenBitBt709KeepsItsMeanLevel) {
  test::TempDir dir;
  test::ClipSettings settings;
  // A flat grey frame, so the mean shows any shift in level or range from the 10-bit conversion.
  settings.video_source = "color=c=0x7c7c7c";
  settings.pix_fmt = "yuv420p10le";
  ASSERT_TRUE(test::make_clip(dir / "ten.mp4", settings));
  const VideoInfo info = probed(dir / "ten.mp4");
  EXPECT_FALSE(info.hdr) << "10-bit BT.709 is not HDR";
  const double source_mean = mean(all_frames(dir / "ten.mp4"));
  const Exported exported = export_clip(kFfmpeg, info, dir.path());
  ASSERT_TRUE(exported.result) << exported.result.error().error->debug();
  // The export must decode to within 3 of the source's 8-bit mean.
  EXPECT_NEAR(mean(all_frames(*exported.result)), source_mean, 3.0);
}

}  // namespace
}  // namespace corvel::video

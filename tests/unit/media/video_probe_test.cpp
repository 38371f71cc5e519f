/*
 * Checks how a probe report becomes either a VideoInfo or a refusal with a code, message and
 * action. It does this first on hand-edited JSON reports and then by running the configured
 * ffprobe on clips generated in a temporary directory. The parser tests all start from
 * good_report, change a few fields through a lambda, and send the result through the parse helper
 * into video::parse_probe. They then compare the error or the filled-in fields. The clip tests
 * share a fixture holding a TempDir and a VideoTools built from the build-time ffmpeg and ffprobe
 * paths. They cover rotation, HDR, extra tracks, the extension check that happens before ffprobe
 * starts, unreadable input, the container rule and playlist files given a video name.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "corvel/video.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace corvel {
namespace {

using corvel::test::make_media;
using corvel::test::make_video;
using corvel::test::TempDir;
using corvel::test::write_file;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// ffprobe's report of a plain accepted video: 1920 × 1080 H.264 at 30 fps, 10 s, AAC stereo.
Json good_report() {
  // The stream duration (10) and the container duration (10.01) differ on purpose, so a test can
  // tell which one the parser used.
  return Json::parse(R"({
    "streams": [
      {"index": 0, "codec_name": "h264", "codec_type": "video", "width": 1920, "height": 1080,
       "pix_fmt": "yuv420p", "field_order": "progressive", "sample_aspect_ratio": "1:1",
       "avg_frame_rate": "30/1", "duration": "10.000000", "start_time": "0.000000",
       "color_transfer": "bt709", "disposition": {"attached_pic": 0}},
      {"index": 1, "codec_name": "aac", "codec_type": "audio", "channels": 2, "sample_rate": "48000"}
    ],
    "format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "10.010000", "start_time": "0.000000"}
  })");
}

// parse_probe takes raw bytes, so the report is dumped to text first. The span only views that
// text, which lives until the call returns. The default path does not exist, so the reported size
// is 0.
Result<VideoInfo> parse(const Json& report, const fs::path& path = "/videos/clip.mp4") {
  const auto text = report.dump();
  return video::parse_probe(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Returns a reference into the report so the lambdas edit it in place. It assumes the video stream
// is streams[0], which is true of good_report until a stream is inserted in front of it.
Json& video_stream(Json& r) { return r["streams"][0]; }

// The width equals the 4096 limit while the height is over 2160, so a width at the limit alone
// does not let the frame through.
constexpr std::string_view kSizeTooLarge4096x2304 =
    "This video is 4096 × 2304. Corvel Studio supports up to 4096 × 2160 (4K).";

// Each case breaks one rule in an otherwise accepted report, so the refusal must come from the
// check that reads that field. "movie" must fail even though it contains "mov", so the container
// test does not match substrings. An empty expected message means the case uses the default
// message of its code from AppError::make.
TEST(VideoProbeParse, EachCheckRefusesWithItsOwnMessage) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    ErrorCode code;
    std::string message;  // empty: the code's default message
  } cases[] = {
      {"no streams", [](Json& r) { r["streams"] = Json::array(); }, ErrorCode::CorruptFile, ""},
      {"only a cover picture", [](Json& r) { video_stream(r)["disposition"]["attached_pic"] = 1; },
       ErrorCode::CorruptFile, ""},
      {"other container", [](Json& r) { r["format"]["format_name"] = "matroska,webm"; },
       ErrorCode::UnsupportedVideo, "This video is not an MP4 or MOV container."},
      {"container name only contains mov", [](Json& r) { r["format"]["format_name"] = "movie"; },
       ErrorCode::UnsupportedVideo, "This video is not an MP4 or MOV container."},
      {"other codec", [](Json& r) { video_stream(r)["codec_name"] = "vp9"; }, ErrorCode::UnsupportedVideo,
       "This video uses an unsupported codec. Use H.264 or HEVC."},
      {"4:2:2 chroma", [](Json& r) { video_stream(r)["pix_fmt"] = "yuv422p"; }, ErrorCode::UnsupportedVideo,
       "This video uses unsupported chroma sampling. Corvel Studio supports 8-bit 4:2:0 video."},
      {"interlaced", [](Json& r) { video_stream(r)["field_order"] = "tt"; }, ErrorCode::UnsupportedVideo,
       "This video is interlaced. Corvel Studio supports progressive video."},
      {"non-square pixels", [](Json& r) { video_stream(r)["sample_aspect_ratio"] = "4:3"; },
       ErrorCode::UnsupportedVideo, "This video uses non-square pixels."},
      {"no width", [](Json& r) { video_stream(r).erase("width"); }, ErrorCode::CorruptFile, ""},
      {"zero height", [](Json& r) { video_stream(r)["height"] = 0; }, ErrorCode::CorruptFile, ""},
      {"width as text", [](Json& r) { video_stream(r)["width"] = "1920"; }, ErrorCode::CorruptFile, ""},
      {"width past 32 bits", [](Json& r) { video_stream(r)["width"] = 4294967296ull; },
       ErrorCode::CorruptFile, ""},
      {"too large", [](Json& r) { video_stream(r)["width"] = 4096, video_stream(r)["height"] = 2304; },
       ErrorCode::UnsupportedVideo, std::string(kSizeTooLarge4096x2304)},
      {"5K", [](Json& r) { video_stream(r)["width"] = 5120, video_stream(r)["height"] = 2880; },
       ErrorCode::UnsupportedVideo,
       "This video is 5120 × 2880. Corvel Studio supports up to 4096 × 2160 (4K)."},
      {"frame rate 0/0", [](Json& r) { video_stream(r)["avg_frame_rate"] = "0/0"; }, ErrorCode::CorruptFile,
       ""},
      {"frame rate without slash", [](Json& r) { video_stream(r)["avg_frame_rate"] = "30"; },
       ErrorCode::CorruptFile, ""},
      {"frame rate missing", [](Json& r) { video_stream(r).erase("avg_frame_rate"); }, ErrorCode::CorruptFile,
       ""},
      {"frame rate 61", [](Json& r) { video_stream(r)["avg_frame_rate"] = "61/1"; },
       ErrorCode::UnsupportedVideo, "This video's frame rate exceeds 60 fps."},
      {"no duration anywhere",
       [](Json& r) {
         // With the stream duration unreadable and the container duration removed, there is
         // nothing to fall back on, so the report counts as corrupt rather than too long or too
         // short.
         video_stream(r)["duration"] = "N/A";
         r["format"].erase("duration");
       },
       ErrorCode::CorruptFile, ""},
      {"zero duration", [](Json& r) { video_stream(r)["duration"] = 0; }, ErrorCode::CorruptFile, ""},
      {"longer than 30 minutes", [](Json& r) { video_stream(r)["duration"] = "1800.5"; },
       ErrorCode::UnsupportedVideo, "This video is longer than 30 minutes."},
  };
  // Each case gets a fresh report, so one case's change never leaks into the next.
  for (const auto& c : cases) {
    auto report = good_report();
    c.change(report);
    auto info = parse(report);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().code, c.code) << c.name;
    // Only cases with their own text compare it directly; the rest must match the default message,
    // so a CorruptFile refusal can never carry a detailed reason.
    const auto expected = c.message.empty() ? AppError::make(c.code).message : c.message;
    EXPECT_EQ(info.error().message, expected) << c.name;
    // Whatever the message, every UnsupportedVideo refusal must carry the same action as the
    // default error. CorruptFile actions are not compared.
    if (c.code == ErrorCode::UnsupportedVideo) {
      EXPECT_EQ(info.error().action, AppError::make(ErrorCode::UnsupportedVideo).action) << c.name;
    }
  }
  // An empty span is not a JSON document at all, and this still has to come back as a CorruptFile
  // result.
  auto not_json = video::parse_probe("/v/clip.mp4", std::span<const uint8_t>());
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().code, ErrorCode::CorruptFile);
}

// Starts from a report that breaks every rule and fixes them one at a time. The sequence of
// messages pins the order of the checks: container, codec, chroma, interlacing, size, frame rate,
// duration.
TEST(VideoProbeParse, FirstFailingCheckWins) {
  auto everything_wrong = good_report();
  auto& v = video_stream(everything_wrong);
  v["codec_name"] = "vp9";
  v["pix_fmt"] = "yuv444p";
  v["field_order"] = "bb";
  // The height stays 1080, so the size message reads "8000 × 1080" and shows that the actual
  // dimensions are put into the text.
  v["width"] = 8000;
  v["avg_frame_rate"] = "120/1";
  v["duration"] = "4000";
  everything_wrong["format"]["format_name"] = "matroska";
  // mend fixes the failure just reported; message is the refusal expected from the next check in
  // line.
  struct Step {
    std::function<void(Json&)> mend;
    std::string message;
  } steps[] = {
      {[](Json& r) { r["format"]["format_name"] = "mov,mp4"; },
       "This video uses an unsupported codec. Use H.264 or HEVC."},
      {[](Json& r) { video_stream(r)["codec_name"] = "hevc"; },
       "This video uses unsupported chroma sampling. Corvel Studio supports 8-bit 4:2:0 video."},
      {[](Json& r) { video_stream(r)["pix_fmt"] = "yuv420p10le"; },
       "This video is interlaced. Corvel Studio supports progressive video."},
      {[](Json& r) { video_stream(r)["field_order"] = "unknown"; },
       "This video is 8000 × 1080. Corvel Studio supports up to 4096 × 2160 (4K)."},
      {[](Json& r) { video_stream(r)["width"] = 3840; }, "This video's frame rate exceeds 60 fps."},
      {[](Json& r) { video_stream(r)["avg_frame_rate"] = "120/2"; }, "This video is longer than 30 minutes."},
  };
  // Before any mend, the container check has to be the one that fires, even with every other field
  // also wrong.
  auto info = parse(everything_wrong);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "This video is not an MP4 or MOV container.");
  // Some of the mends sit right at a limit and must pass. yuv420p10le passes the chroma check,
  // "unknown" passes the interlace check, and 120/2 is exactly 60 fps.
  for (const auto& step : steps) {
    step.mend(everything_wrong);
    info = parse(everything_wrong);
    ASSERT_FALSE(info) << step.message;
    EXPECT_EQ(info.error().message, step.message);
  }
  // 1800 seconds is exactly 30 minutes, which is still allowed. With this last mend every check
  // passes.
  video_stream(everything_wrong)["duration"] = 1800;
  EXPECT_TRUE(parse(everything_wrong));
}

// The path is kept as given, the name is the file name, and the extension is lower-cased from
// "MOV" to "mov".
TEST(VideoProbeParse, DescribesTheAcceptedVideo) {
  auto info = parse(good_report(), "/videos/Holiday.MOV");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path, fs::path("/videos/Holiday.MOV"));
  EXPECT_EQ(info->name, "Holiday.MOV");
  EXPECT_EQ(info->extension, "mov");
  EXPECT_EQ(info->codec, "h264");
  // The codec name is upper-cased and two channels are described as "stereo".
  EXPECT_EQ(info->audio, "AAC stereo");
  EXPECT_FALSE(info->tracks_notice);
  EXPECT_FALSE(info->hdr_notice);
  EXPECT_FALSE(info->hdr);
  EXPECT_EQ(info->size, 0u);  // no such file
  // 10.0 rather than 10.01 shows that the stream's own duration wins over the container's. The
  // frame count is 10 s × 30/1 = 300.
  EXPECT_EQ(info->duration, 10.0);
  EXPECT_EQ(info->frames, 300u);
  EXPECT_EQ((std::pair{info->width, info->height}), (std::pair{1920u, 1080u}));
  EXPECT_EQ((std::pair{info->fps_num, info->fps_den}), (std::pair{30u, 1u}));
  EXPECT_EQ(info->audio_streams, 1u);
  EXPECT_EQ(info->audio_channels, 2u);
  EXPECT_EQ(info->stream_index, 0u);
}

// The worked numbers for the frame counts are: 10 s × 60000/1001 ≈ 599.4, giving 599; 10 s × 120/2
// = 600; 0.001 s × 30 = 0.03, which is still counted as one frame.
TEST(VideoProbeParse, EdgeValuesOfTheLimits) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::function<void(const VideoInfo&)> check;
  } cases[] = {
      {"phone video stored sideways, rotation -90",
       [](Json& r) {
         // The first side-data entry has no rotation, so the parser has to look past it. -90 is a
         // quarter turn, so width and height swap.
         video_stream(r)["side_data_list"] = Json::parse(R"([{"side_data_type":"x"},{"rotation":-90}])");
       },
       [](const VideoInfo& i) {
         EXPECT_EQ((std::pair{i.width, i.height}), (std::pair{1080u, 1920u}));
       }},
      {"legacy rotate tag 270, 3840 × 2160 still fits",
       [](Json& r) {
         // Rotated by the string tag "270", the frame becomes 2160 × 3840 and is still accepted,
         // even though its height then exceeds 2160.
         video_stream(r)["width"] = 3840, video_stream(r)["height"] = 2160;
         video_stream(r)["tags"] = {{"rotate", "270"}};
       },
       [](const VideoInfo& i) {
         EXPECT_EQ((std::pair{i.width, i.height}), (std::pair{2160u, 3840u}));
       }},
      {"rotation 180 keeps the size",
       [](Json& r) {
         // A half turn leaves the frame's orientation alone, so the width stays 1920.
         video_stream(r)["tags"] = {{"rotate", "180"}};
       },
       [](const VideoInfo& i) { EXPECT_EQ(i.width, 1920u); }},
      {"rotation 89.5 rounds to 90",
       [](Json& r) {
         // The tag here is a JSON number rather than text. 89.5 rounds to a quarter turn, so the
         // sides swap.
         video_stream(r)["tags"] = {{"rotate", 89.5}};
       },
       [](const VideoInfo& i) { EXPECT_EQ(i.width, 1080u); }},
      {"59.94 fps", [](Json& r) { video_stream(r)["avg_frame_rate"] = "60000/1001"; },
       [](const VideoInfo& i) { EXPECT_EQ(i.frames, 599u); }},
      {"60/1 and 120/2 pass", [](Json& r) { video_stream(r)["avg_frame_rate"] = "120/2"; },
       [](const VideoInfo& i) { EXPECT_EQ(i.frames, 600u); }},
      {"exactly 30 minutes", [](Json& r) { video_stream(r)["duration"] = 1800; },
       [](const VideoInfo& i) { EXPECT_EQ(i.duration, 1800.0); }},
      {"stream duration N/A falls back to the container's",
       [](Json& r) { video_stream(r)["duration"] = "N/A"; },
       [](const VideoInfo& i) { EXPECT_EQ(i.duration, 10.01); }},
      {"tiny duration still one frame", [](Json& r) { video_stream(r)["duration"] = "0.001"; },
       [](const VideoInfo& i) { EXPECT_EQ(i.frames, 1u); }},
      {"field order unknown, no aspect ratio",
       [](Json& r) {
         // "unknown" is not treated as interlaced, and "0:1" counts as an unset aspect ratio
         // rather than non-square pixels.
         video_stream(r)["field_order"] = "unknown";
         video_stream(r)["sample_aspect_ratio"] = "0:1";
       },
       [](const VideoInfo&) {}},
      {"cover picture first: the real video is the second stream",
       [](Json& r) {
         // The cover is also a video stream, but its attached_pic flag means the parser must skip
         // it and pick the next one.
         Json cover = {{"index", 0},   {"codec_name", "mjpeg"}, {"codec_type", "video"},
                       {"width", 600}, {"height", 600},         {"disposition", {{"attached_pic", 1}}}};
         // The index is changed while streams[0] is still the real video. After the insert,
         // video_stream would return the cover instead.
         video_stream(r)["index"] = 1;
         r["streams"].insert(r["streams"].begin(), cover);
       },
       [](const VideoInfo& i) {
         EXPECT_EQ(i.stream_index, 1u);
         EXPECT_EQ(i.codec, "h264");
       }},
      {"start times kept",
       [](Json& r) {
         // One start time is given as text and the other as a JSON number, so both forms must be
         // read and kept separately.
         video_stream(r)["start_time"] = "0.066667";
         r["format"]["start_time"] = 0.02;
       },
       [](const VideoInfo& i) {
         EXPECT_EQ(i.video_start, 0.066667);
         EXPECT_EQ(i.format_start, 0.02);
       }},
  };
  for (const auto& c : cases) {
    auto report = good_report();
    c.change(report);
    auto info = parse(report);
    // The error is printed with the case name so a wrongly refused edge value shows why it was
    // refused.
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    c.check(*info);
  }
}

// HDR depends only on the exact transfer names smpte2084 and arib-std-b67. Bit depth, pixel format
// and bits_per_raw_sample play no part.
TEST(VideoProbeParse, OnlyPqAndHlgTransfersAreHdr) {
  struct Case {
    const char* pix_fmt;
    Json bits;
    Json transfer;
    bool hdr;
  } cases[] = {
      {"yuv420p10le", nullptr, "bt709", false},  // 10-bit SDR is not darkened by tone mapping
      {"yuv420p10le", "10", nullptr, false},     // untagged 10-bit: no transfer to map from
      {"yuv420p12le", nullptr, "unknown", false},  {"yuv420p", "10", "bt709", false},
      {"yuv420p10le", nullptr, "smpte2084", true}, {"yuv420p", nullptr, "arib-std-b67", true},
      {"yuv420p", nullptr, "SMPTE2084", false},  // exact names only
  };
  for (const auto& c : cases) {
    auto report = good_report();
    video_stream(report)["pix_fmt"] = c.pix_fmt;
    // nullptr stores a JSON null, so these cases also check that a null field reads as "no value"
    // and does not fail the parse.
    video_stream(report)["bits_per_raw_sample"] = c.bits;
    video_stream(report)["color_transfer"] = c.transfer;
    auto info = parse(report);
    ASSERT_TRUE(info) << c.pix_fmt;
    EXPECT_EQ(info->hdr, c.hdr) << c.pix_fmt << " " << c.transfer;
    // The notice is exactly kHdrNotice for an HDR video and absent otherwise, never some other
    // text.
    EXPECT_EQ(info->hdr_notice, c.hdr ? std::optional<std::string>(video::kHdrNotice) : std::nullopt);
  }
}

// The description comes from the first audio stream: "None" with none, mono for 1 channel, stereo
// for 2, otherwise "N channels". The tracks notice appears with a second audio stream or any
// subtitle or data stream. Data streams are not counted as subtitles.
TEST(VideoProbeParse, AudioDescriptionAndTracksNotice) {
  const Json aac_mono = {{"codec_type", "audio"}, {"codec_name", "aac"}, {"channels", 1}};
  const Json subtitle = {{"codec_type", "subtitle"}, {"codec_name", "mov_text"}};
  const Json data = {{"codec_type", "data"}};
  const Json ac3_six = {{"codec_type", "audio"}, {"codec_name", "ac3"}, {"channels", 6}};
  const Json no_channels = {{"codec_type", "audio"}, {"codec_name", "opus"}};
  struct Case {
    std::vector<Json> extra;  // streams after the video stream
    std::string audio;
    bool notice;
    uint32_t audio_streams, subtitles, channels;
  } cases[] = {
      {{}, "None", false, 0, 0, 0},
      {{aac_mono}, "AAC mono", false, 1, 0, 1},
      {{ac3_six, aac_mono}, "AC3 6 channels", true, 2, 0, 6},
      {{aac_mono, subtitle}, "AAC mono", true, 1, 1, 1},
      {{aac_mono, data}, "AAC mono", true, 1, 0, 1},
      {{no_channels}, "OPUS 0 channels", false, 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto report = good_report();
    // Removes good_report's AAC stereo stream, leaving only the video stream before each case
    // appends its extras.
    report["streams"].erase(1);
    for (const auto& s : c.extra) report["streams"].push_back(s);
    auto info = parse(report);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->audio, c.audio);
    EXPECT_EQ(info->tracks_notice.has_value(), c.notice) << c.audio;
    if (c.notice) {
      EXPECT_EQ(*info->tracks_notice, video::kTracksNotice);
    }
    EXPECT_EQ(info->audio_streams, c.audio_streams);
    EXPECT_EQ(info->subtitle_streams, c.subtitles);
    EXPECT_EQ(info->audio_channels, c.channels);
  }
}

// Accepts JSON numbers, and text only when the whole string is a finite decimal (sign, leading dot
// and exponent allowed). Infinities, NaN, surrounding spaces, hex, overflow such as 1e400, null,
// booleans and arrays all yield no value.
TEST(AudioNumber, ReadsNumbersAndDecimalTextOnlyWhenFinite) {
  struct Case {
    Json value;
    std::optional<double> expected;
  } cases[] = {
      {3, 3.0},
      {-2, -2.0},
      {1.5, 1.5},
      {"10.000000", 10.0},
      {"1e3", 1000.0},
      {"-0.5", -0.5},
      {"+2", 2.0},
      {".5", 0.5},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"N/A", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::number(c.value), c.expected) << c.value.dump();
}

// Only entries whose codec_type is exactly the string "audio" are kept, in report order. Other
// case, array values and a missing key are skipped, and a non-array input gives an empty result.
// The entries are dereferenced to read "i", so they refer into streams.
TEST(AudioStreams, KeepsExactAudioTypeInOrder) {
  const Json streams =
      Json::parse(R"([{"codec_type":"video"},{"codec_type":"audio","i":1},{"codec_type":"Audio"},
                                      {"codec_type":["audio"]},{"i":4},{"codec_type":"audio","i":5}])");
  const auto audio = audio::audio_streams(streams);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ((*audio[0])["i"], 1);
  EXPECT_EQ((*audio[1])["i"], 5);
  EXPECT_TRUE(audio::audio_streams(Json::object()).empty());
}

// ---- Real ffprobe on generated clips ------------------------------------------------------------

class VideoProbeClips : public ::testing::Test {
 protected:
  // Each test gets its own TempDir, so clip names can repeat across tests.
  TempDir dir;
  // Uses the build-configured ffmpeg and ffprobe paths; the remaining three arguments are left
  // empty.
  VideoTools tools{CORVEL_FFMPEG_PATH, CORVEL_FFPROBE_PATH, std::nullopt, {}, std::nullopt};
};

TEST_F(VideoProbeClips, RotatedPhoneVideoReportsItsDisplayedSize) {
  make_video(dir / "stored.mp4", "64x32", "libx264", "yuv420p");
  // Stream copy with rotate=90 on the first video stream sets the rotation without re-encoding the
  // stored 64 × 32 frames.
  make_media({"-i", (dir / "stored.mp4").c_str(), "-c", "copy", "-metadata:s:v:0", "rotate=90"},
             dir / "phone.mp4");
  auto info = tools.probe(dir / "phone.mp4");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((std::pair{info->width, info->height}), (std::pair{32u, 64u}));
  // Unlike parse_probe, probe reports the canonical path and the real file size.
  EXPECT_EQ(info->path, fs::canonical(dir / "phone.mp4"));
  EXPECT_EQ(info->size, fs::file_size(dir / "phone.mp4"));
  EXPECT_EQ((std::pair{info->fps_num, info->fps_den}), (std::pair{10u, 1u}));
  EXPECT_EQ(info->frames, 5u);
  EXPECT_EQ(info->audio, "None");
}

// Real encodes of the parser cases: PQ with 10-bit HEVC and HLG with 8-bit H.264 count as HDR,
// while tagged-SDR and untagged 10-bit HEVC do not.
TEST_F(VideoProbeClips, OnlyPqAndHlgClipsGetTheHdrNotice) {
  struct Case {
    const char* file;
    const char* codec;
    const char* pix_fmt;
    std::vector<std::string> tags;
    bool hdr;
  } cases[] = {
      {"pq.mp4",
       "libx265",
       "yuv420p10le",
       {"-color_trc", "smpte2084", "-color_primaries", "bt2020", "-colorspace", "bt2020nc"},
       true},
      {"hlg.MOV", "libx264", "yuv420p", {"-color_trc", "arib-std-b67"}, true},
      {"sdr10.mp4", "libx265", "yuv420p10le", {"-color_trc", "bt709", "-color_primaries", "bt709"}, false},
      {"untagged10.mov", "libx265", "yuv420p10le", {}, false},
  };
  for (const auto& c : cases) {
    make_video(dir / c.file, "64x32", c.codec, c.pix_fmt, c.tags);
    auto info = tools.probe(dir / c.file);
    ASSERT_TRUE(info) << c.file << ": " << info.error();
    EXPECT_EQ(info->hdr, c.hdr) << c.file;
    EXPECT_EQ(info->hdr_notice.has_value(), c.hdr) << c.file;
  }
}

TEST_F(VideoProbeClips, SecondAudioTrackGetsTheTracksNotice) {
  // Two sine sources are mapped as separate audio tracks, each downmixed to two channels and
  // encoded as AAC, next to a half-second test-pattern video.
  make_media({"-f",       "lavfi",   "-i",   "testsrc=size=64x32:rate=10",
              "-f",       "lavfi",   "-i",   "sine=f=440:sample_rate=48000",
              "-f",       "lavfi",   "-i",   "sine=f=660:sample_rate=48000",
              "-map",     "0:v",     "-map", "1:a",
              "-map",     "2:a",     "-ac",  "2",
              "-t",       "0.5",     "-c:v", "libx264",
              "-pix_fmt", "yuv420p", "-c:a", "aac"},
             dir / "two tracks.mp4");
  auto info = tools.probe(dir / "two tracks.mp4");
  ASSERT_TRUE(info) << info.error();
  // The description comes from the first track alone, while the count and the notice reflect both
  // tracks.
  EXPECT_EQ(info->audio, "AAC stereo");
  EXPECT_EQ(info->audio_streams, 2u);
  EXPECT_EQ(info->tracks_notice, std::optional<std::string>(video::kTracksNotice));
}

// The fake ffprobe creates "ffprobe.ran" next to itself whenever it runs. A .mkv name is turned
// away on its extension, so that file must never appear.
TEST_F(VideoProbeClips, WrongExtensionIsRefusedBeforeFfprobeRuns) {
  // A tool that would leave a mark if it ran.
  write_file(dir / "ffprobe", "#!/bin/sh\ntouch \"$0.ran\"\n");
  ::chmod((dir / "ffprobe").c_str(), 0755);
  VideoTools marked{CORVEL_FFMPEG_PATH, dir / "ffprobe", std::nullopt, {}, std::nullopt};
  make_video(dir / "clip.mkv", "64x32", "libx264", "yuv420p");
  auto info = marked.probe(dir / "clip.mkv");
  ASSERT_FALSE(info);
  // The refusal must equal unsupported_format(true) exactly, not just share its code.
  EXPECT_EQ(info.error(), AppError::unsupported_format(true));
  EXPECT_EQ(info.error().message, "This file type isn't supported. Use MP4 or MOV.");
  EXPECT_FALSE(fs::exists(dir / "ffprobe.ran"));
}

// Random bytes, a FIFO, a missing file and an ffprobe that exits 1 on a good clip must all give
// the identical CorruptFile error.
TEST_F(VideoProbeClips, UnreadableFilesAreCorrupt) {
  write_file(dir / "noise.mp4", std::string(4096, '\x55'));
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  write_file(dir / "failing-ffprobe", "#!/bin/sh\necho 'boom' >&2\nexit 1\n");
  ::chmod((dir / "failing-ffprobe").c_str(), 0755);
  make_video(dir / "good.mp4", "64x32", "libx264", "yuv420p");
  VideoTools failing{CORVEL_FFMPEG_PATH, dir / "failing-ffprobe", std::nullopt, {}, std::nullopt};
  // Each pair names the VideoTools to use and the file to probe, so the real and failing ffprobe
  // share one loop.
  for (auto [t, file] : {std::pair{&tools, "noise.mp4"},
                         {&tools, "pipe.mp4"},
                         {&tools, "missing.mp4"},
                         {&failing, "good.mp4"}}) {
    auto info = t->probe(dir / file);
    ASSERT_FALSE(info) << file;
    EXPECT_EQ(info.error(), AppError::make(ErrorCode::CorruptFile)) << file;
  }
}

// ffprobe knows the container but the MP4/MOV rule turns it away: the user is told what the studio
// takes, not that the file is damaged.
TEST_F(VideoProbeClips, OtherContainerUnderAnMp4NameIsNotAnMp4OrMovVideo) {
  // The MKV is copied under an .mp4 name and remuxed to MPEG-TS under a .mov name. Both pass the
  // extension check and must be caught by the container rule instead.
  make_video(dir / "clip.mkv", "64x32", "libx264", "yuv420p");
  make_media({"-i", (dir / "clip.mkv").c_str(), "-c", "copy", "-f", "mpegts"}, dir / "broadcast.mov");
  fs::copy_file(dir / "clip.mkv", dir / "clip.mp4");
  for (const char* file : {"clip.mp4", "broadcast.mov"}) {
    auto info = tools.probe(dir / file);
    ASSERT_FALSE(info) << file;
    EXPECT_EQ(info.error().code, ErrorCode::UnsupportedVideo) << file;
    EXPECT_EQ(info.error().message, "This video is not an MP4 or MOV container.") << file;
  }
}

// inotify watches the file the fake playlist names. If ffprobe followed the playlist, the open or
// read would queue an event.
TEST_F(VideoProbeClips, PlaylistInDisguiseNeverOpensTheFilesItNames) {
  make_video(dir / "private.mp4", "64x32", "libx264", "yuv420p");
  // Without the format rule ffprobe would read this text as a playlist and open private.mp4.
  write_file(dir / "clip.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nprivate.mp4\n#EXT-X-ENDLIST\n");
  // Non-blocking, so a read with nothing queued returns -1 at once instead of waiting.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "private.mp4").c_str(), IN_OPEN | IN_ACCESS), 0);

  auto info = tools.probe(dir / "clip.mp4");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "This video is not an MP4 or MOV container.");
  alignas(inotify_event) char events[4096];
  // -1 means no open or access event was queued while probing.
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "ffprobe opened the file the playlist names";
  // The watch does see it when ffprobe runs without the rules.
  auto bare = ffmpeg::command(CORVEL_FFPROBE_PATH);
  // Plain ffprobe with only format output, without the format rule that probe applies.
  bare.args_add({"-show_format", "-of", "json"}).arg(dir / "clip.mp4");
  ASSERT_TRUE(ffmpeg::capture(bare, {}, {}));
  // A queued event here proves the watch works, which gives meaning to the -1 above.
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
  // The same file under its own name is a good video: the refusal is the disguise, not the file.
  EXPECT_TRUE(tools.probe(dir / "private.mp4"));
}

}  // namespace
}  // namespace corvel

/*
 * Checks how parse_probe turns an ffprobe JSON report into an AudioInfo or a refusal, how
 * decoded_frames_kept trims or refuses a decoded frame count against a length limit, and how a
 * path's extension picks a studio. Most tests take wav_report, change one part of it in a case
 * table, and pass it through probe_of. They then compare either the AppError's code and message or
 * the described fields. Several cases change two things at once, so the order in which parse_probe
 * runs its checks is pinned down here. decoded_frames_kept is called directly with an AudioInfo
 * built by hand, whose duration and length_stated are what a probe would have set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "corvel/audio_probe.h"
#include "unit/audio/audio_support.h"

namespace corvel::audio {
namespace {

using Json = nlohmann::json;

// A 10-second 44.1 kHz stereo 16-bit WAV as ffprobe reports it (numbers as strings where it writes them).
Json wav_report() {
  // The numbers agree with each other: duration_ts 441000 at a time_base of 1/44100 is 10 s, the
  // same as both "duration" strings. Because of this, a case that changes only one field is
  // refused for that field alone.
  return Json::parse(R"({
    "streams": [{"index": 0, "codec_type": "audio", "codec_name": "pcm_s16le", "sample_fmt": "s16",
                 "sample_rate": "44100", "channels": 2, "bits_per_sample": 16, "time_base": "1/44100",
                 "duration_ts": 441000, "duration": "10.000000"}],
    "format": {"format_name": "wav", "duration": "10.000000"}})");
}

// The report goes out as text through dump(), so parse_probe reads it as it reads ffprobe's
// output. The default path ends in .wav, and that extension takes part in picking the container.
Result<AudioInfo> probe_of(const Json& report, const std::string& path = "/music/take.wav") {
  return parse_probe(path, report.dump());
}

// Each row starts from a valid report, breaks one thing and expects a refusal code with its
// user-facing message. Rows with two changes show which check runs first: video, then container,
// then sample rate, then channels, then length.
TEST(AudioProbe, ChecksRefuseWithTheirOwnMessage) {
  const std::string kCorrupt = "This file can't be read. It may be damaged.";
  const std::string kVideo = "This file type isn't supported. Use MP4 or MOV.";
  const std::string kAudio = "This file type isn't supported. Use WAV, MP3, M4A or FLAC.";
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    ErrorCode code;
    std::string message;
    std::string path = "/music/take.wav";
  };
  // It returns a reference, so the edits made through it land in the report itself and not in a
  // copy.
  const auto stream = [](Json& r) -> Json& { return r["streams"][0]; };
  const std::vector<Case> cases = {
      {"streams missing", [](Json& r) { r.erase("streams"); }, ErrorCode::CorruptFile, kCorrupt},
      {"streams not an array", [](Json& r) { r["streams"] = Json::object(); }, ErrorCode::CorruptFile,
       kCorrupt},
      {"cover picture",
       [](Json& r) {
         // An attached cover picture is a video stream with the attached_pic disposition. It is
         // still refused with the video message, so a picture beside the audio gets no exemption.
         r["streams"].push_back({{"codec_type", "video"}, {"disposition", {{"attached_pic", 1}}}});
       },
       ErrorCode::UnsupportedFormat, kVideo},
      {"only a data stream",
       [](Json& r) {
         // When the only stream is not audio, the refusal asks for an audio type rather than
         // reporting a damaged file.
         r["streams"] = Json::array({{{"codec_type", "data"}}});
       },
       ErrorCode::UnsupportedFormat, kAudio},
      // The video check wins over every later one.
      {"video and no audio at all",
       [](Json& r) {
         r["streams"] = Json::array({{{"codec_type", "video"}}});
       },
       ErrorCode::UnsupportedFormat, kVideo},
      {"ogg", [](Json& r) { r["format"]["format_name"] = "ogg"; }, ErrorCode::UnsupportedFormat, kAudio,
       "/music/take.ogg"},
      // The container check wins over the sample rate.
      {"ogg at 8 kHz",
       [&](Json& r) {
         // An ogg container is refused with the audio-type message before its 8 kHz rate, which
         // would be refused on its own, is looked at.
         r["format"]["format_name"] = "ogg";
         stream(r)["sample_rate"] = "8000";
       },
       ErrorCode::UnsupportedFormat, kAudio, "/music/take.ogg"},
      {"no sample rate", [&](Json& r) { stream(r).erase("sample_rate"); }, ErrorCode::CorruptFile, kCorrupt},
      {"sample rate N/A", [&](Json& r) { stream(r)["sample_rate"] = "N/A"; }, ErrorCode::CorruptFile,
       kCorrupt},
      // ffprobe's rate of a stream it could not read.
      {"0 Hz", [&](Json& r) { stream(r)["sample_rate"] = "0"; }, ErrorCode::CorruptFile, kCorrupt},
      {"0.4 Hz", [&](Json& r) { stream(r)["sample_rate"] = 0.4; }, ErrorCode::CorruptFile, kCorrupt},
      {"8 kHz", [&](Json& r) { stream(r)["sample_rate"] = "8000"; }, ErrorCode::UnsupportedAudio,
       "This recording's sample rate is below 16 kHz."},
      {"96000.5 Hz", [&](Json& r) { stream(r)["sample_rate"] = 96000.5; }, ErrorCode::UnsupportedAudio,
       "This recording's sample rate is above 96 kHz."},
      // The sample rate check wins over the channel count.
      {"8 kHz with 9 channels",
       [&](Json& r) {
         // The 8 kHz rate is reported even though 9 channels would also be refused. So the rate
         // check comes before the channel check.
         stream(r)["sample_rate"] = "8000";
         stream(r)["channels"] = 9;
       },
       ErrorCode::UnsupportedAudio, "This recording's sample rate is below 16 kHz."},
      {"0 channels", [&](Json& r) { stream(r)["channels"] = 0; }, ErrorCode::CorruptFile, kCorrupt},
      {"channels as a string", [&](Json& r) { stream(r)["channels"] = "2"; }, ErrorCode::CorruptFile,
       kCorrupt},
      {"channels as a fraction", [&](Json& r) { stream(r)["channels"] = 2.5; }, ErrorCode::CorruptFile,
       kCorrupt},
      {"negative channels", [&](Json& r) { stream(r)["channels"] = -2; }, ErrorCode::CorruptFile, kCorrupt},
      {"9 channels", [&](Json& r) { stream(r)["channels"] = 9; }, ErrorCode::UnsupportedAudio,
       "This file has more than 8 audio channels."},
      {"7200.5 s", [](Json& r) { r["format"]["duration"] = "7200.5"; }, ErrorCode::UnsupportedAudio,
       "This recording is longer than 2 hours."},
      // The length check wins over a zero duration of the stream, and a present container duration of 0
      // is not replaced by the stream's.
      {"container duration 0", [](Json& r) { r["format"]["duration"] = "0"; }, ErrorCode::CorruptFile,
       kCorrupt},
      {"no duration anywhere",
       [&](Json& r) {
         r["format"].erase("duration");
         stream(r).erase("duration");
       },
       ErrorCode::CorruptFile, kCorrupt},
  };
  // Each case builds a fresh report, so one row's change never leaks into the next.
  for (const Case& c : cases) {
    Json report = wav_report();
    c.change(report);
    auto info = probe_of(report, c.path);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().code, c.code) << c.name;
    EXPECT_EQ(info.error().message, c.message) << c.name;
  }
  // This covers text that is not a usable report: an empty string, something that is not JSON, a
  // top-level array, and "streams" given as a number. Each is CorruptFile.
  for (std::string_view bad : {"", "not json", "[]", "{\"streams\": 5}"}) {
    auto info = parse_probe("/a.wav", bad);
    ASSERT_FALSE(info) << bad;
    EXPECT_EQ(info.error().code, ErrorCode::CorruptFile);
  }
  // 5000 nested arrays under format.tags form a report that is deeply nested but otherwise
  // well-formed. It still has to come back as CorruptFile.
  const std::string deep =
      R"({"streams":[],"format":{"tags":)" + std::string(5000, '[') + std::string(5000, ']') + "}}";
  EXPECT_EQ(parse_probe("/a.wav", deep).error().code, ErrorCode::CorruptFile);
}

// The decoded sound decides the length. Past the limit only the codec's padding of a file that
// states a length within the limit is taken, and cut at the limit; a header that understates the sound
// by more is refused as any other recording that is too long.
TEST(AudioProbe, DecodedSoundLongerThanTheLimitIsRefusedExceptTheCodecsPadding) {
  // Zero marks a row that must be refused. This works because every accepted row keeps at least
  // one frame.
  constexpr uint64_t kRefused = 0;
  struct Case {
    std::string name;
    uint64_t frames;
    uint32_t rate;
    std::optional<double> stated;  // the length the file states; none: an estimate of the same
    double limit;
    uint64_t kept;
  };
  // Two hours at 44.1 kHz is 7200 × 44100 = 317,520,000 frames.
  const uint64_t two_hours_cd = 7200ull * 44100;
  // The rows trace the rule. At 16 kHz, 115,200,000 frames is exactly 7200 s and is kept, and one
  // frame more is refused. With a stated 7200 s, AAC's 684 extra frames are cut back to
  // 317,520,000, as is up to kCodecPaddingFrames but not one frame more. A stated 7199.99 s with
  // 100 extra frames is also cut to the limit. A stated 1 s cannot excuse two hours of sound. The
  // largest uint64 count is refused rather than wrapped into range.
  const std::vector<Case> cases = {
      {"exactly the limit", 7200ull * 16000, 16000, std::nullopt, kMaxDurationSeconds, 7200ull * 16000},
      {"a frame past the limit", 7200ull * 16000 + 1, 16000, std::nullopt, kMaxDurationSeconds, kRefused},
      {"exactly the limit at 96 kHz", 7200ull * 96000, 96000, std::nullopt, kMaxDurationSeconds,
       7200ull * 96000},
      {"an estimate of the limit does not excuse a frame past it", two_hours_cd + 1, 44100, std::nullopt,
       kMaxDurationSeconds, kRefused},
      {"AAC padding of a stated two hours", two_hours_cd + 684, 44100, 7200.0, kMaxDurationSeconds,
       two_hours_cd},
      {"the most padding of a stated two hours", two_hours_cd + kCodecPaddingFrames, 44100, 7200.0,
       kMaxDurationSeconds, two_hours_cd},
      {"more than padding past a stated two hours", two_hours_cd + kCodecPaddingFrames + 1, 44100, 7200.0,
       kMaxDurationSeconds, kRefused},
      {"padding past a stated length just short of the limit", two_hours_cd + 100, 44100, 7199.99,
       kMaxDurationSeconds, two_hours_cd},
      {"a stated second over two hours of sound", 7200ull * 16000 + 1, 16000, 1.0, kMaxDurationSeconds,
       kRefused},
      {"the most frames there are", std::numeric_limits<uint64_t>::max(), 48000, 7200.0, kMaxDurationSeconds,
       kRefused},
      {"one frame", 1, 44100, std::nullopt, kMaxDurationSeconds, 1},
      {"past a shortened limit", 20 * 16000 + 1, 16000, std::nullopt, 20.0, kRefused},
      {"padding of a stated shortened limit", 20 * 16000 + 896, 16000, 20.0, 20.0, 20 * 16000},
  };
  for (const Case& c : cases) {
    AudioInfo info;
    info.sample_rate = c.rate;
    // With no stated length, duration is set to the limit itself. The "estimate" row checks that
    // an estimate exactly at the limit still lets no extra frame through.
    info.duration = c.stated.value_or(c.limit);
    info.length_stated = c.stated.has_value();
    auto kept = decoded_frames_kept(c.frames, info, c.limit);
    if (c.kept == kRefused) {
      // gtest only evaluates the streamed message when the assertion fails, which is when kept
      // unexpectedly holds a value to print.
      ASSERT_FALSE(kept) << c.name << ": kept " << *kept;
      EXPECT_EQ(kept.error().code, ErrorCode::UnsupportedAudio) << c.name;
      EXPECT_EQ(kept.error().message, "This recording is longer than 2 hours.") << c.name;
    } else {
      ASSERT_TRUE(kept) << c.name;
      EXPECT_EQ(*kept, c.kept) << c.name;
    }
  }
}

// Only a length the file states in its header refuses it before the decode; an estimate from the bit
// rate (as ffprobe makes for any MP3 or ADTS stream, whatever it shows) or no length at all is left to
// the decode.
TEST(AudioProbe, OnlyAStatedLengthRefusesBeforeTheDecode) {
  // This table decides whether a length above two hours is refused by the probe itself or left for
  // the decode to measure.
  struct Case {
    std::string name, format_name, codec, path;
    std::optional<double> duration;  // format and stream; none: neither
    bool with_count;                 // the stream's "duration_ts"
    std::optional<ErrorCode> refused;
  };
  // Only UnsupportedAudio appears as a refusal in the table. A refused row must also equal
  // too_long_recording() field for field.
  const auto too_long = ErrorCode::UnsupportedAudio;
  // Only PCM in WAV, FLAC, and AAC in the mp4 family, each with a nonzero duration_ts, refuse 7300
  // s early. An mp3 codec inside a WAV, an ADTS format under an .m4a name, and a WAV without
  // duration_ts all pass to the decode. So the codec, the format name and the sample count
  // together decide whether a length counts as stated.
  const std::vector<Case> cases = {
      {"WAV", "wav", "pcm_s16le", "/a.wav", 7300.0, true, too_long},
      // A count of 0 states nothing (a FLAC's STREAMINFO says "unknown" so): the decode finds the sound.
      {"WAV counting 0", "wav", "pcm_s16le", "/a.wav", 0.0, true, std::nullopt},
      {"FLAC", "flac", "flac", "/a.flac", 7300.0, true, too_long},
      {"M4A", "mov,mp4,m4a,3gp,3g2,mj2", "aac", "/a.m4a", 7300.0, true, too_long},
      {"MP3 estimated from its first frames", "mp3", "mp3", "/a.mp3", 10622.0, true, std::nullopt},
      {"MP3 without a length", "mp3", "mp3", "/a.mp3", std::nullopt, false, std::nullopt},
      {"FLAC written to a pipe", "flac", "flac", "/a.flac", std::nullopt, false, std::nullopt},
      {"MP3 in a WAV", "wav", "mp3", "/a.wav", 7300.0, true, std::nullopt},
      {"ADTS under an M4A name", "aac", "aac", "/a.m4a", 7300.0, true, std::nullopt},
      {"WAV length without a count", "wav", "pcm_s16le", "/a.wav", 7300.0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Json report = wav_report();
    Json& stream = report["streams"][0];
    report["format"]["format_name"] = c.format_name;
    stream["codec_name"] = c.codec;
    report["format"].erase("duration");
    stream.erase("duration");
    // The format and stream durations get the same text, for example "7300.000000" from
    // std::to_string. The probe therefore sees one consistent length.
    if (c.duration) report["format"]["duration"] = stream["duration"] = std::to_string(*c.duration);
    if (c.with_count) {
      // For example, 7300 s × 44100 gives 321,930,000. A row without a duration writes 0, which
      // the "WAV counting 0" row relies on.
      stream["duration_ts"] = std::llround(c.duration.value_or(0.0) * 44100);
    } else {
      stream.erase("duration_ts");
    }
    auto info = probe_of(report, c.path);
    if (c.refused) {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().code, *c.refused) << c.name;
      if (c.refused == too_long) {
        EXPECT_EQ(info.error(), too_long_recording()) << c.name;
      }
    } else {
      ASSERT_TRUE(info) << c.name << ": " << info.error();
      // An accepted row keeps the report's duration exactly, or 0 when there was none. It is not
      // marked as stated, so the decode still decides the real length.
      EXPECT_EQ(info->duration, c.duration.value_or(0.0)) << c.name;
      EXPECT_FALSE(info->length_stated) << c.name;
    }
  }
  // The limit is the caller's.
  Json report = wav_report();
  // The third argument is the limit in seconds. The report's stated 10 s is refused against 9.5
  // and accepted against 10.0, so a length equal to the limit passes.
  EXPECT_EQ(parse_probe("/a.wav", report.dump(), 9.5).error(), too_long_recording());
  auto within = parse_probe("/a.wav", report.dump(), 10.0);
  ASSERT_TRUE(within);
  // A PCM WAV with a nonzero duration_ts counts as stated.
  EXPECT_TRUE(within->length_stated);
}

// In these rows, a known extension in any letter case decides, even when format_name names another
// format. For example, "mp3" with song.wav gives Wav, and "ogg" with song.Flac is accepted as
// Flac. When the extension is .bin or missing, a comma-separated format_name token decides.
TEST(AudioProbe, ContainerByFormatNameAndExtension) {
  struct Case {
    std::string format_name, path;
    AudioFormat container;
  };
  const std::vector<Case> cases = {
      {"mov,mp4,m4a,3gp,3g2,mj2", "/a/song.m4a", AudioFormat::M4a},
      {"matroska,webm,wav", "/a/song.bin", AudioFormat::Wav},
      {"matroska,webm", "/a/song.M4A", AudioFormat::M4a},
      {"mp3", "/a/song.wav", AudioFormat::Wav},
      {"flac", "/a/song", AudioFormat::Flac},
      {"mp3", "/a/.mp3", AudioFormat::Mp3},
      {"ogg", "/a/song.Flac", AudioFormat::Flac},
      {"WAV", "/a/song.mp3", AudioFormat::Mp3},  // tokens are compared exactly
  };
  for (const Case& c : cases) {
    Json report = wav_report();
    report["format"]["format_name"] = c.format_name;
    auto info = probe_of(report, c.path);
    ASSERT_TRUE(info) << c.format_name << " " << c.path;
    EXPECT_EQ(info->container, c.container) << c.format_name << " " << c.path;
  }
}

// The sample rate 15999.5 is rounded to 16000 and passes the 16 kHz floor. The duration 1.0005 s
// is 1000.5 ms, which rounds up to 1001. The size 1234 is read from the file on disk, and six
// channels are worked on as two, with a note saying so.
TEST(AudioProbe, AcceptedRecordingIsDescribed) {
  test::TempDir dir;
  test::write_file(dir / "take.wav", std::string(1234, 'x'));
  Json report = wav_report();
  report["streams"][0]["channels"] = 6;
  report["streams"][0]["sample_rate"] = 15999.5;
  report["format"]["duration"] = "1.0005";
  // The extra audio stream has 99 channels and would be refused if it were read. Acceptance shows
  // that only the first stream is described.
  report["streams"].push_back({{"codec_type", "audio"}, {"channels", 99}});  // further streams ignored
  auto info = probe_of(report, (dir / "take.wav").string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path, dir / "take.wav");
  EXPECT_EQ(info->name, "take.wav");
  EXPECT_EQ(info->size, 1234u);
  EXPECT_EQ(info->sample_rate, 16000u);
  EXPECT_EQ(info->channels, 6u);
  EXPECT_EQ(info->working_channels, 2u);
  EXPECT_EQ(info->note, "Downmixed from 6 channels.");
  EXPECT_EQ(info->duration_ms, 1001u);
  EXPECT_EQ(info->bits, 16u);
  EXPECT_FALSE(info->is_float);

  report = wav_report();
  report["format"].erase("duration");
  // Without a container duration, the stream's number 7200 is used. It gives 7,200,000 ms, which
  // is exactly the limit and so accepted.
  report["streams"][0]["duration"] = 7200;
  report["streams"][0]["channels"] = 8;
  // The path does not exist, so size comes out 0. Its byte 0xFF is not valid UTF-8, and the name
  // shows it as the replacement character U+FFFD (bytes EF BF BD), while é is kept as it is.
  auto longest = probe_of(report, "/nowhere/é\xff.wav");
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->duration_ms, 7200000u);
  EXPECT_EQ(longest->size, 0u);
  EXPECT_EQ(longest->name, "é\xEF\xBF\xBD.wav");
  // Eight channels is the most accepted, and it is still worked on as two.
  EXPECT_EQ(longest->working_channels, 2u);
}

// Each row edits the first stream; the path ends in .bin, so format_name alone sets the container.
// Bits come from bits_per_sample, else bits_per_raw_sample, else sample_fmt such as s32. The
// string "24.9" truncates to 24. MP3 and the mp4 family report 16 whatever the stream says. Only
// the pcm_f32le codec sets is_float, which the planar float format fltp does not.
TEST(AudioProbe, BitDepthAndFloatFlag) {
  struct Case {
    std::string format_name;
    std::function<void(Json&)> change;
    uint32_t bits;
    bool is_float;
  };
  // The lambdas join two assignments with the comma operator, so both edits are made.
  const std::vector<Case> cases = {
      {"flac", [](Json& s) { s["bits_per_sample"] = 0, s["bits_per_raw_sample"] = "24"; }, 24, false},
      {"wav", [](Json& s) { s.erase("bits_per_sample"), s["sample_fmt"] = "s32"; }, 32, false},
      {"wav", [](Json& s) { s.erase("bits_per_sample"), s["sample_fmt"] = "fltp"; }, 16, false},
      {"wav", [](Json& s) { s["bits_per_sample"] = 32, s["codec_name"] = "pcm_f32le"; }, 32, true},
      {"wav", [](Json& s) { s["bits_per_sample"] = 24, s["codec_name"] = "pcm_s24le"; }, 24, false},
      {"wav", [](Json& s) { s["bits_per_sample"] = "24.9"; }, 24, false},
      {"mp3", [](Json& s) { s["bits_per_sample"] = 32, s["codec_name"] = "mp3"; }, 16, false},
      {"mov,mp4,m4a", [](Json& s) { s["bits_per_raw_sample"] = 24; }, 16, false},
  };
  for (const Case& c : cases) {
    Json report = wav_report();
    report["format"]["format_name"] = c.format_name;
    c.change(report["streams"][0]);
    auto info = probe_of(report, "/a/x.bin");
    ASSERT_TRUE(info) << report.dump();
    EXPECT_EQ(info->bits, c.bits) << report.dump();
    EXPECT_EQ(info->is_float, c.is_float) << report.dump();
  }
}

// Extensions are matched without regard to case. No extension, a name that is only ".wav", or an
// extension with a byte that is not UTF-8 gives no studio at all.
TEST(StudioRouting, ExtensionsPickTheStudio) {
  EXPECT_EQ(classify_path("/x/Photo.JPG"), Module::Image);
  EXPECT_EQ(classify_path("/x/a.jpeg"), Module::Image);
  EXPECT_EQ(classify_path("/x/a.webp"), Module::Image);
  EXPECT_EQ(classify_path("/x/clip.MOV"), Module::Video);
  EXPECT_EQ(classify_path("/x/clip.mp4"), Module::Video);
  EXPECT_EQ(classify_path("/x/song.Flac"), Module::Audio);
  EXPECT_EQ(classify_path("/x/song.m4a"), Module::Audio);
  EXPECT_EQ(classify_path("/x/notes.txt"), std::nullopt);
  EXPECT_EQ(classify_path("/x/README"), std::nullopt);
  EXPECT_EQ(classify_path("/x/.wav"), std::nullopt);
  EXPECT_EQ(classify_path("/x/a.w\xff"), std::nullopt);

  // A wrong-studio error carries a message, an action label and a machine-readable detail of the
  // form "wrongStudio:" plus the module.
  const AppError image = wrong_studio_error(Module::Image);
  EXPECT_EQ(image.code, ErrorCode::UnsupportedFormat);
  EXPECT_EQ(image.message, "This is an image. Open it in Image Studio.");
  EXPECT_EQ(image.action, "Open Image Studio");
  EXPECT_EQ(image.detail, "wrongStudio:image");
  EXPECT_EQ(wrong_studio_error(Module::Video).message, "This is a video. Open it in Video Studio.");
  EXPECT_EQ(wrong_studio_error(Module::Video).detail, "wrongStudio:video");
  EXPECT_EQ(wrong_studio_error(Module::Audio).message, "This is an audio file. Open it in Audio Studio.");
  EXPECT_EQ(wrong_studio_error(Module::Audio).action, "Open Audio Studio");
  EXPECT_EQ(wrong_studio_error(Module::Audio).detail, "wrongStudio:audio");
}

}  // namespace
}  // namespace corvel::audio

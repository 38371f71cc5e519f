// What the video and audio studios need of the ffmpeg and ffprobe the build found: each of their
// argument lists runs against the real tools, and a missing encoder, filter or format fails with its
// name.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvel/ffmpeg.h"
#include "corvel/video.h"
#include "corvel/video_export.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace corvel {
namespace {

using corvel::test::make_media;
using corvel::test::make_video;
using corvel::test::read_file;
using corvel::test::TempDir;
using corvel::test::write_file;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The demuxers that read the Audio studio's recordings (WAV, FLAC, MP3, M4A).
constexpr std::string_view kAudioFormats = "wav,flac,mp3,mov";
// The tone-mapping chain for the PQ source: zscale makes the transfer linear in full range,
// tonemap applies hable with desat=0, and zscale returns to BT.709 limited range in yuv420p. The
// frame need appends format=rgb24 so its output size can be checked.
constexpr std::string_view kToneMap =
    "zscale=transfer=linear:matrix=bt709:range=full,tonemap=tonemap=hable:desat=0,"
    "zscale=transfer=bt709:matrix=bt709:range=tv,format=yuv420p";
// kW and kH match the 64x32 test sources. kFrames is the frame count expected from the clip: 10
// fps for 0.5 s gives 5.
constexpr uint32_t kW = 64, kH = 32, kFrames = 5;

// Uses CORVEL_H264_ENCODER only when it is set and non-empty. For example, an empty value falls
// back to video::kDefaultH264Encoder.
std::string h264_encoder() {
  const char* set = std::getenv("CORVEL_H264_ENCODER");
  return set && *set ? set : std::string(video::kDefaultH264Encoder);
}

// One thing a caller relies on: what it is (named in the failure), its command, raw bytes for standard
// input, and a check of the standard output that answers what is wrong (empty when nothing is).
struct Need {
  std::string what;
  ffmpeg::Command command;
  std::string stdin_bytes;
  // Receives the tool's standard output. When it is empty, a successful exit alone satisfies the
  // need.
  std::function<std::string(const Bytes& out)> check;
};

struct Outcome {
  // True only when the process started and exited successfully. Only then does out hold its whole
  // standard output.
  bool ran = false;
  Bytes out;
  std::string tool_says;  // the tool's scrubbed error output after a failure
};

// Runs the command, feeding its standard input, and collects its standard output.
Outcome run(const Need& need) {
  // Nothing ever sets this cancel flag, so spawn and wait are never cut short.
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto process = ffmpeg::Process::spawn(need.command, never);
  if (!process) return {false, {}, "it could not be started"};
  // Standard input is written from a separate thread while this thread drains standard output.
  // Writing all of the input first could stall once the tool's output pipe fills. A failed or
  // zero-length write stops feeding, and the exit status then decides the outcome.
  std::thread feeder([in = process->take_stdin(), &need] {
    size_t at = 0;
    while (at < need.stdin_bytes.size()) {
      const ssize_t n = ::write(in.get(), need.stdin_bytes.data() + at, need.stdin_bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  });
  Bytes out;
  {
    auto fd = process->take_stdout();
    char block[65536];
    // Reads until end of file. A read error ends the loop the same way.
    for (ssize_t n; (n = ::read(fd.get(), block, sizeof block)) > 0;) out.insert(out.end(), block, block + n);
  }
  // Joined before waiting so that the feeder, which holds a reference to need, never outlives this
  // call.
  feeder.join();
  auto status = process->wait(never);
  // A failed wait or a non-zero exit discards the output and returns the process's failure log
  // instead.
  if (!status || !status->success()) return {false, {}, process->failure_log({}, {})};
  return {true, std::move(out), {}};
}

// Runs the needs four at a time (each tool run mostly waits for its libraries to load).
void check_all(const std::vector<Need>& needs) {
  // Each slot is written only by the worker that claimed its index, so the workers share no lock.
  std::vector<std::string> wrong(needs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      // fetch_add hands each index to exactly one worker. A worker stops once the counter passes
      // the end.
      for (size_t k; (k = next.fetch_add(1)) < needs.size();) {
        auto outcome = run(needs[k]);
        // A tool failure reports the tool's log first. Otherwise the check's answer is used, and a
        // need without a check counts as met.
        wrong[k] = !outcome.ran     ? "it failed: " + outcome.tool_says
                   : needs[k].check ? needs[k].check(outcome.out)
                                    : "";
      }
    });
  }
  for (auto& w : workers) w.join();
  // Results are reported after all workers have joined, in the order of the needs, each with the
  // tool's path and what was needed.
  for (size_t k = 0; k < needs.size(); ++k) {
    EXPECT_EQ(wrong[k], "") << "The media tools the build found (" << needs[k].command.program.string()
                            << ") cannot provide: " << needs[k].what;
  }
}

// Accepts only an exact byte count. For example, one 64x32 RGB24 frame is 6144 bytes.
std::string expect_size(const Bytes& out, size_t size) {
  return out.size() == size ? ""
                            : "wrote " + std::to_string(out.size()) + " bytes, not " + std::to_string(size);
}

// A missing, non-regular or empty file fails before any content check. The error_code overloads
// keep the filesystem calls from throwing.
std::string expect_file(const fs::path& path, std::function<std::string(const std::string&)> check = {}) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0)
    return "wrote no " + path.filename().string();
  return check ? check(read_file(path)) : "";
}

// The codecs of a file's streams as ffprobe names them (any container).
std::string probed_as(const fs::path& path, std::string_view codec_type, std::string_view codec) {
  // Succeeds when any stream in ffprobe's JSON report matches both the codec type and the codec
  // name.
  auto c = ffmpeg::command(CORVEL_FFPROBE_PATH);
  c.args_add({"-show_streams", "-of", "json"}).input(path);
  auto report = ffmpeg::capture(c, {}, {});
  if (!report) return "ffprobe cannot read the result";
  // With no callback and exceptions off, malformed JSON yields a discarded value instead of
  // throwing.
  const auto json = nlohmann::json::parse(report->begin(), report->end(), nullptr, false);
  if (json.is_discarded()) return "ffprobe's report is not JSON";
  // value() with defaults tolerates a report with no streams array, or a stream without these
  // keys.
  for (const auto& s : json.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == codec_type && s.value("codec_name", "") == codec) return "";
  }
  return "the result has no " + std::string(codec) + " " + std::string(codec_type) + " stream";
}

ffmpeg::Command ffmpeg_cmd() { return ffmpeg::command(CORVEL_FFMPEG_PATH); }

// A second of a 440 Hz tone as raw little-endian 32-bit floats.
std::string tone_pcm(uint32_t rate, uint32_t channels) {
  // Four bytes per sample, interleaved by channel. For example, 48000 Hz mono is 192000 bytes,
  // holding one second at half amplitude.
  std::string bytes(static_cast<size_t>(rate) * channels * 4, '\0');
  for (uint32_t i = 0; i < rate; ++i) {
    // Sample i falls at time i / rate, and every channel gets the same value.
    const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
    for (uint32_t c = 0; c < channels; ++c)
      std::memcpy(&bytes[(static_cast<size_t>(i) * channels + c) * 4], &v, 4);
  }
  return bytes;
}

// Writes the source media into a temporary folder, builds every need, then runs them in two
// parallel batches.
TEST(ShippedMediaTools, RunEveryArgumentListTheStudiosUse) {
  TempDir dir;
  // Sources: an H.264 video with stereo AAC, an HEVC 10-bit PQ video, a raw mono tone.
  make_media({"-f",       "lavfi",   "-i",      "testsrc=size=64x32:rate=10",
              "-f",       "lavfi",   "-i",      "sine=f=440:sample_rate=48000",
              "-t",       "0.5",     "-ac",     "2",
              "-c:v",     "libx264", "-preset", "ultrafast",
              "-pix_fmt", "yuv420p", "-c:a",    "aac"},
             dir / "clip.mp4");
  // HEVC 10-bit with PQ transfer and BT.2020 tags, the input for the tone-mapping need.
  make_video(dir / "pq.mov", "64x32", "libx265", "yuv420p10le",
             {"-color_trc", "smpte2084", "-color_primaries", "bt2020", "-colorspace", "bt2020nc"});
  write_file(dir / "tone.pcm", tone_pcm(48000, 1));
  const auto clip = dir / "clip.mp4";
  const auto pcm = dir / "tone.pcm";
  // The export's decoding and encoding processes are built from the clip's description, as the
  // video export builds them.
  auto report = ffmpeg::capture(video::probe_command(CORVEL_FFPROBE_PATH, clip), clip, {});
  // The export commands are built from the parsed clip description, so a failed probe ends the
  // test here.
  ASSERT_TRUE(report.has_value());
  auto probed = video::parse_probe(clip, *report);
  ASSERT_TRUE(probed.has_value()) << probed.error().debug();
  const VideoInfo& clip_info = *probed;
  // One RGB24 frame of the clip: 64 * 32 * 3 = 6144 bytes.
  const size_t frame = size_t{kW} * kH * 3;

  std::vector<Need> needs;
  // The imports read files that the needs write. They therefore run as a second batch after every
  // need has finished, since one mixed batch could read a file before it exists.
  std::vector<Need> imports;  // read back files that `needs` write
  // The check reads streams[0] as the video stream and streams[1] as the audio stream, following
  // make_media's input order.
  needs.push_back({"ffprobe's JSON report of streams and container (-show_streams -show_format -of json)",
                   video::probe_command(CORVEL_FFPROBE_PATH, clip), "", [](const Bytes& out) -> std::string {
                     const auto json = nlohmann::json::parse(out.begin(), out.end(), nullptr, false);
                     if (json.is_discarded()) return "the report is not JSON";
                     const auto& v = json["streams"][0];
                     for (const char* key :
                          {"index", "codec_type", "codec_name", "width", "height", "pix_fmt",
                           "avg_frame_rate", "duration", "start_time", "disposition"}) {
                       if (!v.contains(key)) return std::string("the video stream has no \"") + key + "\"";
                     }
                     const auto& a = json["streams"][1];
                     for (const char* key : {"channels", "sample_rate", "sample_fmt", "codec_name"}) {
                       if (!a.contains(key)) return std::string("the audio stream has no \"") + key + "\"";
                     }
                     if (!json["format"].contains("format_name")) return "the report has no format_name";
                     return "";
                   }});
  {
    // This need has no check: a successful exit of the encoder test is enough.
    auto c = video::encoder_test_command(CORVEL_FFMPEG_PATH, h264_encoder());
    needs.push_back(
        {"the H.264 encoder " + h264_encoder() + " with the lavfi colour source and the null output",
         c,
         "",
         {}});
  }
  // Both needs share one command shape, differing only in source and filter, and each must print
  // exactly one frame of frame bytes.
  for (auto [what, source, filter] : {std::tuple{"one frame as raw RGB24 (format filter, rawvideo output)",
                                                 clip, std::string("format=rgb24")},
                                      std::tuple{"HDR tone mapping (zscale and tonemap filters)",
                                                 dir / "pq.mov", std::string(kToneMap) + ",format=rgb24"}}) {
    auto c = ffmpeg_cmd();
    // Seeks to 0.2 s, maps the first stream, drops audio and subtitles, and writes one raw RGB24
    // frame to standard output.
    c.input(source, video::kProbeFormats)
        .args_add({"-ss", "0.2", "-map", "0:0", "-vf", filter, "-frames:v", "1", "-an", "-sn", "-pix_fmt",
                   "rgb24", "-f", "rawvideo", "pipe:1"});
    needs.push_back({what, c, "", [frame](const Bytes& out) { return expect_size(out, frame); }});
  }
  {
    // Decoding must yield every frame of the clip: 5 * 6144 = 30720 bytes.
    auto c = video::export_decode_command(CORVEL_FFMPEG_PATH, clip_info);
    needs.push_back({"decoding every frame to raw RGB24 (fps filter, passthrough timing)", c, "",
                     [frame](const Bytes& out) { return expect_size(out, frame * kFrames); }});
  }
  {
    const auto out = dir / "export.mp4";
    // Standard input gets kFrames frames filled with one constant byte, and the source clip
    // supplies the audio.
    auto c =
        video::export_encode_command(CORVEL_FFMPEG_PATH, clip_info, options::Denoise{}, h264_encoder(), out);
    needs.push_back(
        {"encoding raw RGB24 from standard input with the source's AAC audio into MP4 (+faststart)", c,
         std::string(frame * kFrames, '\x40'), [out](const Bytes&) {
           // Reports the missing h264 video stream first. If the video is present, the AAC audio
           // is checked.
           auto v = probed_as(out, "video", "h264");
           return v.empty() ? probed_as(out, "audio", "aac") : v;
         }});
  }
  // Audio export from the working PCM, then import of each exported file back to PCM.
  struct Export {
    const char* name;
    std::vector<std::string> args;
    // The codec_name that ffprobe must report for the exported file.
    const char* codec;
    bool import_back = false;  // one file per container is read back as a recording
  } exports[] = {
      {"export.wav", {"-f", "wav", "-c:a", "pcm_s16le"}, "pcm_s16le", true},
      {"export24.wav", {"-f", "wav", "-c:a", "pcm_s24le"}, "pcm_s24le"},
      {"export32.wav", {"-f", "wav", "-c:a", "pcm_s32le"}, "pcm_s32le"},
      {"exportf.wav", {"-f", "wav", "-c:a", "pcm_f32le"}, "pcm_f32le"},
      {"export.flac", {"-f", "flac", "-c:a", "flac", "-sample_fmt", "s16"}, "flac", true},
      {"export32.flac", {"-f", "flac", "-c:a", "flac", "-sample_fmt", "s32"}, "flac"},
      {"export.mp3", {"-f", "mp3", "-c:a", "libmp3lame", "-b:a", "192k"}, "mp3", true},
      {"export.m4a", {"-f", "ipod", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}, "aac", true},
  };
  // Each export reads the mono f32le tone at 48 kHz and drops metadata and chapters before the
  // entry's own format arguments.
  for (const auto& e : exports) {
    auto c = ffmpeg_cmd();
    c.args_add({"-f", "f32le", "-ac", "1", "-ar", "48000", "-i"}).arg(pcm);
    c.args_add({"-map_metadata", "-1", "-map_chapters", "-1"});
    for (const auto& a : e.args) c.arg(a);
    // -y lets a rerun overwrite an earlier export.
    c.arg("-y").arg(dir / e.name);
    const auto out = dir / e.name;
    needs.push_back(
        {std::string("audio export ") + e.name + " (" + e.codec + ")", c, "",
         [out, codec = std::string(e.codec)](const Bytes&) { return probed_as(out, "audio", codec); }});

    // Only entries marked import_back get an import: one file per container.
    if (!e.import_back) continue;
    auto import = ffmpeg_cmd();
    const auto imported = dir / (std::string(e.name) + ".pcm");
    import.input(out, kAudioFormats)
        .args_add({"-vn", "-sn", "-map", "0:a:0", "-ac", "2", "-f", "f32le", "-n"})
        .arg(imported);
    // The import reads with the recording demuxers, takes the first audio stream and upmixes it to
    // stereo f32le. -n refuses to overwrite an existing file.
    imports.push_back(
        {std::string("audio import of ") + e.name + " to stereo f32le", import, "", [imported](const Bytes&) {
           return expect_file(imported, [](const std::string& b) {
             // A stereo f32le frame is 8 bytes, so the size must be a whole number of frames and
             // at least 40000 of the source's 48000.
             return b.size() % 8 == 0 && b.size() >= 8 * 40000 ? "" : "a short or ragged PCM file";
           });
         }});
  }
  {
    auto c = ffmpeg_cmd();
    const auto out = dir / "playback.wav";
    c.args_add({"-f", "f32le", "-ac", "1", "-ar", "48000", "-i"}).arg(pcm);
    // 16-bit PCM WAV. The need only requires that the file is written and non-empty.
    c.args_add({"-c:a", "pcm_s16le", "-y"}).arg(out);
    needs.push_back({"the 16-bit playback WAV", c, "", [out](const Bytes&) { return expect_file(out); }});
  }
  {
    auto c = ffmpeg_cmd();
    const auto out = dir / "resampled.pcm";
    // Declaring the 48000-sample tone as 44100 Hz forces a real rate change to 48000.
    c.args_add({"-f", "f32le", "-ac", "1", "-ar", "44100", "-i"}).arg(pcm);
    c.args_add({"-af", "aresample=48000:filter_size=64:phase_shift=10:linear_interp=0", "-f", "f32le", "-ac",
                "1", "-n"})
        .arg(out);
    // 48,000 samples read at 44.1 kHz are 1.088 s: about 52,245 samples at 48 kHz.
    needs.push_back(
        {"resampling (aresample with filter_size, phase_shift, linear_interp)", c, "", [out](const Bytes&) {
           return expect_file(out, [](const std::string& b) {
             const auto n = b.size() / 4;
             // n counts float samples. The accepted range 52000 to 52500 brackets the expected
             // 52245.
             return b.size() % 4 == 0 && n > 52000 && n < 52500 ? "" : "resampled to " + std::to_string(n);
           });
         }});
  }
  {
    auto c = ffmpeg_cmd();
    // Encodes a single frame of the clip with mjpeg to standard output.
    c.input(clip, video::kProbeFormats)
        .args_add({"-frames:v", "1", "-c:v", "mjpeg", "-f", "image2pipe", "pipe:1"});
    needs.push_back(
        {"a JPEG still on standard output (mjpeg encoder, image2pipe)", c, "", [](const Bytes& out) {
           // A JPEG begins with the start-of-image marker FF D8.
           return out.size() > 2 && out[0] == 0xFF && out[1] == 0xD8 ? "" : "not a JPEG";
         }});
  }

  check_all(needs);
  // Runs only after check_all(needs) has returned, so every exported file already exists.
  check_all(imports);
}

}  // namespace
}  // namespace corvel

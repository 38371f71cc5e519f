/*
 * Tests the audio export rules: how the codec and ffmpeg arguments follow the source's bit depth
 * and the chosen format, and which bitrates are accepted. It also checks how much space an export
 * is estimated to need and how the preflight refuses a volume that falls short. The last test
 * covers how reserving a free output name gives up when every candidate is taken. The space tests
 * pass in a fake volume query, so nothing real is measured except in the missing-folder case. The
 * naming test installs a file_io::Ops override through ScopedOps to record each exclusive open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <iterator>

#include "corvel/audio_export.h"
#include "corvel/audio_tools.h"
#include "corvel/file_io.h"
#include "unit/audio/audio_support.h"

namespace corvel::audio {
namespace {

// A one-minute 48 kHz stereo source; only the depth, float flag and container vary, and the space
// figures below follow from these values.
AudioInfo source(uint32_t bits, bool is_float = false, AudioFormat container = AudioFormat::Wav) {
  AudioInfo info;
  info.duration = 60.0;
  info.sample_rate = 48000;
  info.channels = 2;
  info.working_channels = 2;
  info.bits = bits;
  info.is_float = is_float;
  info.container = container;
  return info;
}

TEST(AudioExportRules, CodecsBySourceDepthAndFormat) {
  struct Case {
    uint32_t bits;
    bool is_float;
    std::string wav, flac;
  };
  // Depths other than 32 and 24 fall back to 16-bit codecs, so 23 and 8 give pcm_s16le and s16,
  // while FLAC carries 24-bit sources as s32.
  const std::vector<Case> cases = {
      {32, true, "pcm_f32le", "s32"},   // 32-bit float WAV
      {32, false, "pcm_s32le", "s32"},  // 32-bit integer WAV
      {24, false, "pcm_s24le", "s32"},  // 24-bit FLAC or WAV
      {16, false, "pcm_s16le", "s16"},  // 16-bit WAV, every MP3 and M4A
      {23, false, "pcm_s16le", "s16"}, {8, false, "pcm_s16le", "s16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wav_codec(c.bits, c.is_float), c.wav) << c.bits;
    EXPECT_EQ(flac_sample_format(c.bits), c.flac) << c.bits;
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(format_arguments(AudioExportFormat::Wav, 24, false, 192), (V{"-f", "wav", "-c:a", "pcm_s24le"}));
  EXPECT_EQ(format_arguments(AudioExportFormat::Flac, 24, false, 192),
            (V{"-f", "flac", "-c:a", "flac", "-sample_fmt", "s32"}));
  EXPECT_EQ(format_arguments(AudioExportFormat::Mp3, 16, false, 320),
            (V{"-f", "mp3", "-c:a", "libmp3lame", "-b:a", "320k"}));
  EXPECT_EQ(format_arguments(AudioExportFormat::M4a, 16, false, 128),
            (V{"-f", "ipod", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}));
  // The command reads raw 32-bit float little-endian PCM at the given channel count and rate, and
  // allows only the file protocol. It drops metadata and chapters, then appends the format
  // arguments and overwrites the partial path.
  const auto command = encode_command("/usr/bin/ffmpeg", "/tmp/w/export.pcm", 44100, 1, 16, false,
                                      AudioExportFormat::Wav, 192, "/m/a.wav.partial");
  EXPECT_EQ(command.program, "/usr/bin/ffmpeg");
  EXPECT_EQ(command.args, (V{"-hide_banner",
                             "-loglevel",
                             "error",
                             "-f",
                             "f32le",
                             "-ac",
                             "1",
                             "-ar",
                             "44100",
                             "-protocol_whitelist",
                             "file",
                             "-i",
                             "/tmp/w/export.pcm",
                             "-map_metadata",
                             "-1",
                             "-map_chapters",
                             "-1",
                             "-f",
                             "wav",
                             "-c:a",
                             "pcm_s16le",
                             "-y",
                             "/m/a.wav.partial"}));
}

TEST(AudioExportRules, BitratesAreCheckedForEveryFormat) {
  for (uint32_t kbps : {128u, 192u, 256u, 320u}) EXPECT_TRUE(valid_bitrate(kbps));
  // 160 lies between accepted values yet is refused, so the check is not a plain range from 128 to
  // 320.
  for (uint32_t kbps : {0u, 160u, 127u, 321u}) EXPECT_FALSE(valid_bitrate(kbps));
}

TEST(AudioExportSpace, EstimatesWithAFifthMore) {
  // For 16-bit WAV: 2 bytes × 60 s × 48000 × 2 channels is 11,520,000, plus 4096 gives 11,524,096.
  // Adding a fifth rounded up, (n + 4) / 5 = 2,304,820, gives 13,828,916.
  EXPECT_EQ(export_space_need(source(16), AudioExportFormat::Wav, 192),
            (ExportSpaceNeed{13'828'916, 167'146'292}));
  // MP3 counts the bitrate instead: 192000 / 8 × 60 is 1,440,000, plus 4096 gives 1,444,096, plus
  // a fifth (288,820) gives 1,732,916.
  EXPECT_EQ(export_space_need(source(16), AudioExportFormat::Mp3, 192).export_bytes, 1'732'916u);
  // Float and 32-bit sources count four bytes a sample, 24-bit three; FLAC as if uncompressed.
  EXPECT_EQ(export_space_need(source(32, true), AudioExportFormat::Flac, 128).export_bytes,
            export_space_need(source(32), AudioExportFormat::Wav, 128).export_bytes);
  const uint64_t n24 = 3ull * 60 * 48000 * 2 + 4096;
  EXPECT_EQ(export_space_need(source(24), AudioExportFormat::Wav, 128).export_bytes, n24 + (n24 + 4) / 5);
  AudioInfo endless = source(32);
  endless.duration = 1e300;
  // A duration too long to count in bytes saturates at UINT64_MAX instead of wrapping.
  EXPECT_EQ(export_space_need(endless, AudioExportFormat::Wav, 128).export_bytes, UINT64_MAX);
}

TEST(AudioExportSpace, FullFolderIsDiskFullBeforeWriting) {
  test::TempDir dir;
  const AudioInfo info = source(16);
  const auto need = export_space_need(info, AudioExportFormat::Wav, 192);
  std::vector<std::filesystem::path> asked;
  // Builds a fake volume query that records each asked path and answers export_free for dir/out
  // and temp_free for any other path.
  const auto volumes = [&](uint64_t export_free, uint64_t temp_free) {
    return [&, export_free,
            temp_free](const std::filesystem::path& p) -> std::expected<uint64_t, std::error_code> {
      asked.push_back(p);
      return p == dir / "out" ? export_free : temp_free;
    };
  };
  EXPECT_TRUE(preflight_export_space(info, AudioExportFormat::Wav, 192, dir / "out", dir / "tmp",
                                     volumes(need.export_bytes, need.temp_bytes)));
  // One byte short on either volume is enough to refuse, while the exact need passed just above.
  for (auto [e, t] : {std::pair{need.export_bytes - 1, need.temp_bytes},
                      std::pair{need.export_bytes, need.temp_bytes - 1}}) {
    auto refused =
        preflight_export_space(info, AudioExportFormat::Wav, 192, dir / "out", dir / "tmp", volumes(e, t));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::DiskFull);
    EXPECT_EQ(refused.error().message, "Not enough free space in this folder.");
  }
  const auto unreadable = [](const std::filesystem::path&) -> std::expected<uint64_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  // A volume that cannot be queried is reported as DiskFull as well.
  EXPECT_EQ(preflight_export_space(info, AudioExportFormat::Wav, 192, dir / "out", dir / "tmp", unreadable)
                .error()
                .code,
            ErrorCode::DiskFull);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing written
}

// A chosen export folder that does not exist yet is created by the export; its volume is the one of
// its nearest existing parent, not "no free space".
TEST(AudioExportSpace, MissingExportFolderIsMeasuredOnItsParent) {
  test::TempDir dir;
  AudioInfo tiny = source(16);
  tiny.duration = 0.5;
  // The folder two levels below an existing one is measured on dir, and the check itself creates
  // nothing.
  EXPECT_TRUE(preflight_export_space(tiny, AudioExportFormat::Flac, 128, dir / "new" / "deeper", dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

// Counts the exclusive creations of partial files: each one is an attempt at a reserved name.
struct PartialAttempts : file_io::Ops {
  std::vector<std::string> paths;
  // Records only opens made with O_EXCL, then forwards every open to the base Ops so the export
  // runs as usual.
  int open(const char* path, int flags, mode_t mode) override {
    if (flags & O_EXCL) paths.emplace_back(path);
    return Ops::open(path, flags, mode);
  }
};

// With every name up to voice_9999.mp3 taken, and that last name's partial file too, the reservation
// keeps answering the same name: after one further attempt the export gives up with E_WRITE_DENIED
// instead of looping, and touches none of the files (it fails before any encoder runs).
TEST(AudioExportNames, EveryNameTakenIsWriteDeniedWithoutTouchingThem) {
  test::TempDir dir;
  const auto out = dir / "out";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(dir / "temp");
  test::write_file(out / "voice.mp3", "theirs");
  // Takes voice_2.mp3 through voice_9999.mp3, so together with voice.mp3 every candidate name is
  // in use.
  for (int n = 2; n <= 9999; ++n) {
    UniqueFd taken(::open((out / ("voice_" + std::to_string(n) + ".mp3")).c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(taken);
  }
  test::write_file(out / "voice_9999.mp3.partial", "theirs too");
  PartialAttempts attempts;
  file_io::ScopedOps scoped(attempts);
  const AudioTools no_tools{dir / "no-ffmpeg", dir / "no-ffprobe"};
  auto refused =
      export_audio_in_temp(no_tools, std::vector<float>(4800, 0.25f), source(16), AudioExportFormat::Mp3, 192,
                           out, "voice", test::fresh_flag(), dir / "temp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::failure_code(refused.error()), ErrorCode::WriteDenied);
  const auto last = (out / "voice_9999.mp3.partial").string();
  // Both exclusive attempts target the same taken partial name, so the export stops after the
  // second instead of retrying forever.
  EXPECT_EQ(attempts.paths, (std::vector<std::string>{last, last}));
  EXPECT_EQ(test::read_file(out / "voice.mp3"), "theirs");
  EXPECT_EQ(test::read_file(out / "voice_9999.mp3.partial"), "theirs too");
  // 9999 output files plus the one partial file, so the export added or removed no file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 10000);
  // The temp folder stays empty, so nothing was staged before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

}  // namespace
}  // namespace corvel::audio

// The recording's road through the real ffmpeg and ffprobe, on small files made at test time.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "corvel/audio_export.h"
#include "corvel/audio_peaks.h"
#include "corvel/audio_tools.h"
#include "support/media_clips.h"
#include "support/scoped_env.h"
#include "unit/audio/audio_support.h"

namespace corvel::audio {
namespace {

using test::failure_code;
using test::fresh_flag;
using test::make_media;
using test::TempDir;

// Every write finds the disk full.
struct FullDisk : file_io::Ops {
  ssize_t write(int, const void*, size_t) override {
    errno = ENOSPC;
    return -1;
  }
};

class AudioTools_ : public ::testing::Test {
 protected:
  AudioTools tools{CORVEL_FFMPEG_PATH, CORVEL_FFPROBE_PATH};
  TempDir dir;

  // `seconds` of a 440 Hz tone; `codec` and further output options.
  std::filesystem::path tone(const std::string& name, int rate, int channels,
                             std::vector<std::string_view> out, double seconds = 1.0) {
    const std::string source =
        "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
    auto c = ffmpeg::command(CORVEL_FFMPEG_PATH);
    c.args_add({"-nostdin", "-y", "-f", "lavfi", "-i", source, "-ac", std::to_string(channels)});
    for (auto o : out) c.arg(o);
    c.arg(dir / name);
    if (!ffmpeg::capture(c, {}, {})) throw std::runtime_error("cannot make " + name);
    return dir / name;
  }

  // A stand-in ffmpeg that runs until it is killed.
  std::filesystem::path slow_tool() {
    test::write_file(dir / "slow-ffmpeg", "#!/bin/sh\nexec sleep 10\n");
    ::chmod((dir / "slow-ffmpeg").c_str(), 0755);
    return dir / "slow-ffmpeg";
  }

  static CancelFlag cancel_after(std::chrono::milliseconds delay, std::vector<std::jthread>& threads) {
    auto flag = fresh_flag();
    threads.emplace_back([flag, delay] {
      std::this_thread::sleep_for(delay);
      flag->store(true);
    });
    return flag;
  }

  std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(AudioTools_, RealRecordingsAreProbed) {
  struct Case {
    std::string name;
    int rate, channels;
    std::vector<std::string_view> out;
    AudioFormat container;
    uint32_t bits;
    bool is_float;
  };
  const std::vector<Case> cases = {
      {"s16.wav", 44100, 2, {"-c:a", "pcm_s16le"}, AudioFormat::Wav, 16, false},
      {"s24.wav", 48000, 1, {"-c:a", "pcm_s24le"}, AudioFormat::Wav, 24, false},
      {"s32.wav", 48000, 2, {"-c:a", "pcm_s32le"}, AudioFormat::Wav, 32, false},
      {"f32.wav", 96000, 2, {"-c:a", "pcm_f32le"}, AudioFormat::Wav, 32, true},
      {"s24.flac", 48000, 2, {"-c:a", "flac", "-sample_fmt", "s32"}, AudioFormat::Flac, 24, false},
      {"a.mp3", 44100, 2, {"-c:a", "libmp3lame"}, AudioFormat::Mp3, 16, false},
      {"a.m4a", 48000, 2, {"-c:a", "aac"}, AudioFormat::M4a, 16, false},
      {"six.wav", 48000, 6, {"-c:a", "pcm_s16le"}, AudioFormat::Wav, 16, false},
      {"wav-content.take", 16000, 1, {"-f", "wav"}, AudioFormat::Wav, 16, false},  // unknown extension
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> out = c.out;
    if (c.name == "s24.flac") out.insert(out.end(), {"-bits_per_raw_sample", "24"});
    const auto file = tone(c.name, c.rate, c.channels, out);
    if (c.name == "wav-content.take") {
      EXPECT_EQ(classify_path(file), std::nullopt);  // left to the probe
    }
    auto info = tools.probe(file);
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    EXPECT_EQ(info->container, c.container) << c.name;
    EXPECT_EQ(info->bits, c.bits) << c.name;
    EXPECT_EQ(info->is_float, c.is_float) << c.name;
    EXPECT_EQ(info->sample_rate, static_cast<uint32_t>(c.rate)) << c.name;
    EXPECT_EQ(info->channels, static_cast<uint32_t>(c.channels)) << c.name;
    EXPECT_NEAR(info->duration, 1.0, 0.06) << c.name;
    EXPECT_EQ(info->path, std::filesystem::canonical(file));
  }
}

TEST_F(AudioTools_, RefusedFilesSayWhy) {
  tone("low.wav", 8000, 1, {});
  make_media({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5", "-t", "0.4", "-c:v", "mpeg4"},
             dir / "clip.mkv");
  auto low = tools.probe(dir / "low.wav");
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message, "This recording's sample rate is below 16 kHz.");
  auto video = tools.probe(dir / "clip.mkv");
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().message, "This file type isn't supported. Use MP4 or MOV.");
  EXPECT_EQ(tools.probe(dir / "missing.wav").error().code, ErrorCode::CorruptFile);
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  EXPECT_EQ(tools.probe(dir / "pipe.wav").error().code, ErrorCode::CorruptFile);
}

// A concatenation list saved as ".wav" would make ffprobe read the file it names (and accept the
// result as a WAV by its extension).
TEST_F(AudioTools_, ListInDisguiseNeverOpensTheFilesItNames) {
  tone("private.wav", 44100, 1, {});
  test::write_file(dir / "take.wav", "ffconcat version 1.0\nfile private.wav\n");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "private.wav").c_str(), IN_OPEN | IN_ACCESS), 0);
  EXPECT_FALSE(tools.probe(dir / "take.wav"));
  AudioInfo forged;
  forged.path = dir / "take.wav";
  forged.sample_rate = 44100;
  forged.channels = forged.working_channels = 1;
  EXPECT_FALSE(tools.import_pcm(forged, dir.path()));
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the tools opened the file the list names";
  ::close(watch);
}

// Whatever ffprobe cannot make sense of is a damaged recording, never a failed save.
TEST_F(AudioTools_, RecordingsFfprobeCannotReadAreDamagedFiles) {
  std::string rate_zero = test::read_file(tone("good.wav", 44100, 1, {}));
  ASSERT_EQ(rate_zero.substr(12, 4), "fmt ");
  std::fill_n(rate_zero.begin() + 24, 4, '\0');  // the sample rate of the "fmt " chunk
  std::mt19937 random(7);
  std::string noise(4000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.wav", ""},
      {"empty.mp3", ""},
      {"empty.m4a", ""},
      {"noise.wav", noise},
      {"noise.mp3", noise},
      {"noise.m4a", noise},
      {"rate-zero.wav", rate_zero},
      // ffprobe finds a FLAC stream at rate 0 in a line of text under a FLAC name, and exits well.
      {"note.flac", "A note to self.\n"},
      {".flac", "A note to self.\n"},
  };
  for (const auto& [name, bytes] : files) {
    test::write_file(dir / name, bytes);
    auto probed = tools.probe(dir / name);
    ASSERT_FALSE(probed) << name;
    EXPECT_EQ(probed.error().code, ErrorCode::CorruptFile) << name;
    EXPECT_EQ(probed.error().message, "This file can't be read. It may be damaged.") << name;
  }
}

// ffprobe's own whitelist turns away a container outside the recording demuxers (a list in disguise
// among them) before it reads on: the user is told which files the studio takes.
TEST_F(AudioTools_, ContainersOutsideTheDemuxerListAreNotRecordings) {
  tone("sun.wav", 44100, 1, {"-f", "au"});
  tone("broadcast.mp3", 44100, 1, {"-c:a", "mp2", "-f", "mpegts"});
  tone("private.wav", 44100, 1, {});
  test::write_file(dir / "list.wav", "ffconcat version 1.0\nfile private.wav\n");
  for (const char* name : {"sun.wav", "broadcast.mp3", "list.wav"}) {
    auto probed = tools.probe(dir / name);
    ASSERT_FALSE(probed) << name;
    EXPECT_EQ(probed.error().code, ErrorCode::UnsupportedFormat) << name;
    EXPECT_EQ(probed.error().message, "This file type isn't supported. Use WAV, MP3, M4A or FLAC.") << name;
  }
}

// The tests run as root, who may read anything: the check runs in a child that has dropped to
// nobody. The stand-in ffprobe answers with a good report of any file, so only a check made before
// it runs can refuse the file.
TEST_F(AudioTools_, RecordingTheUserMayNotReadIsRefusedBeforeFfprobeRuns) {
  const auto good = tone("good.wav", 44100, 1, {});
  auto report = ffmpeg::capture(probe_command(CORVEL_FFPROBE_PATH, good), good, {});
  ASSERT_TRUE(report);
  test::write_file(dir / "report.json", std::span<const uint8_t>(*report));
  test::write_file(dir / "ffprobe", "#!/bin/sh\ncat '" + (dir / "report.json").string() + "'\n");
  ::chmod((dir / "ffprobe").c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "report.json").c_str(), 0644);
  std::filesystem::copy_file(good, dir / "private.wav");
  ::chmod((dir / "private.wav").c_str(), 0600);
  const AudioTools answering{CORVEL_FFMPEG_PATH, dir / "ffprobe"};
  ASSERT_TRUE(answering.probe(dir / "private.wav"));  // the owner may

  constexpr int kRefused = 0, kAccepted = 1, kOtherError = 2, kCannotDrop = 3;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(kCannotDrop);
    }
    auto probed = answering.probe(dir / "private.wav");
    if (probed) ::_exit(kAccepted);
    ::_exit(probed.error() == AppError::make(ErrorCode::CorruptFile) ? kRefused : kOtherError);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), kRefused) << (WEXITSTATUS(status) == kAccepted ? "accepted" : "other error");
}

// A file cut right after its header promises its whole length but holds no sound.
TEST_F(AudioTools_, RecordingWithoutSoundIsDamagedAndLeavesNoWorkingFolder) {
  const auto flac = tone("whole.flac", 44100, 1, {"-c:a", "flac"}, 2.0);
  const std::string bytes = test::read_file(flac);
  size_t end = 4;  // "fLaC", then metadata blocks: a flag byte (0x80: the last) and a 24-bit length
  for (bool last = false; !last && end + 4 <= bytes.size();) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + end);
    last = (b[0] & 0x80) != 0;
    end += 4 + ((size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3]);
  }
  ASSERT_LT(end, bytes.size());
  test::write_file(dir / "header.flac", std::string_view(bytes).substr(0, end));
  auto info = tools.probe(dir / "header.flac");
  ASSERT_TRUE(info) << info.error();  // the header alone reads well
  std::filesystem::create_directory(dir / "temp");
  auto imported = tools.import_pcm(*info, dir / "temp");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), AppError::make(ErrorCode::CorruptFile));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

// A user's AV_LOG_FORCE_COLOR reaches every tool the program starts; its colour codes must not hide
// the refusal from the probe.
TEST_F(AudioTools_, ContainerRefusalIsToldWhenTheUserForcesColouredToolOutput) {
  tone("sun.wav", 44100, 1, {"-f", "au"});
  test::ScopedEnv env;
  env.set("AV_LOG_FORCE_COLOR", "1");
  auto probed = tools.probe(dir / "sun.wav");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, "This file type isn't supported. Use WAV, MP3, M4A or FLAC.");
}

// A variable-bit-rate MP3 without a length header: ffprobe estimates its length from the loud first
// frames' bit rate, far short of the quiet sound that follows. The import goes by the decoded sound
// (here against a limit shortened from the studio's two hours).
TEST_F(AudioTools_, SoundLongerThanTheLimitIsRefusedWhateverTheHeaderSaid) {
  const auto mp3 = dir / "estimated.mp3";
  make_media({"-f", "lavfi", "-i", "anoisesrc=duration=0.5:sample_rate=16000:amplitude=0.8", "-f", "lavfi",
              "-i", "anullsrc=sample_rate=16000:channel_layout=mono", "-filter_complex",
              "[0][1]concat=n=2:v=0:a=1,atrim=duration=30", "-ac", "1", "-c:a", "libmp3lame", "-q:a", "0",
              "-write_xing", "0"},
             mp3);
  AudioTools shortened = tools;
  shortened.max_duration_seconds = 20.0;
  auto info = shortened.probe(mp3);
  ASSERT_TRUE(info) << info.error();
  ASSERT_LT(info->duration, 20.0) << "the header no longer understates the sound";
  std::filesystem::create_directory(dir / "temp");
  auto imported = shortened.import_pcm(*info, dir / "temp");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), too_long_recording());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
  // Within the limit the same file is taken, at the length of its sound.
  auto taken = tools.import_pcm(*info, dir / "temp");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_NEAR(static_cast<double>(taken->frames) / 16000.0, 30.0, 0.2);
}

TEST(AudioDecodeCommand, DecodesToTheProgramAndStopsJustPastTheLimit) {
  const auto words = [](uint32_t channels, double limit) {
    return decode_command("/tools/ffmpeg", "/music/take.flac", channels, limit).args;
  };
  const auto expected = [](std::string_view channels, std::string_view seconds) {
    return std::vector<std::string>{"-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-protocol_whitelist",
                                    "file",
                                    "-format_whitelist",
                                    std::string(kRecordingFormats),
                                    "-i",
                                    "/music/take.flac",
                                    "-vn",
                                    "-sn",
                                    "-map",
                                    "0:a:0",
                                    "-ac",
                                    std::string(channels),
                                    "-t",
                                    std::string(seconds),
                                    "-f",
                                    "f32le",
                                    "pipe:1"};
  };
  EXPECT_EQ(words(1, kMaxDurationSeconds), expected("1", "7201"));
  EXPECT_EQ(words(6, kMaxDurationSeconds), expected("2", "7201"));
  EXPECT_EQ(words(2, 2.5), expected("2", "3.5"));
}

// A length the file does not state is no reason to refuse it: the decode decides, against a limit
// shortened from the studio's two hours. A stated one above the limit is refused at once.
TEST_F(AudioTools_, LengthsTheFileDoesNotStateAreLeftToTheDecode) {
  // What a recorder writing to a stream makes: a variable-bit-rate MP3 without a length header whose
  // first seconds are quiet. ffprobe estimates its length from the quiet frames' low bit rate.
  make_media({"-f", "lavfi", "-i", "anoisesrc=d=28:c=pink:r=16000:a=0.3", "-af", "adelay=2s:all=1", "-ac",
              "1", "-c:a", "libmp3lame", "-q:a", "0", "-write_xing", "0"},
             dir / "quiet-start.mp3");
  // A FLAC written to a pipe: STREAMINFO's total samples stay 0, unknown.
  const auto speech = tone("speech.wav", 16000, 1, {}, 3.0);
  auto piped = ffmpeg::command(CORVEL_FFMPEG_PATH);
  piped.args_add({"-nostdin", "-i", speech.c_str(), "-f", "flac", "-"});
  auto flac = ffmpeg::capture(piped, {}, {});
  ASSERT_TRUE(flac);
  test::write_file(dir / "piped.flac", std::span<const uint8_t>(*flac));
  tone("stated.wav", 16000, 1, {}, 45.0);

  AudioTools shortened = tools;
  shortened.max_duration_seconds = 40.0;
  std::filesystem::create_directory(dir / "temp");
  struct Case {
    std::string name;
    double sound;                // seconds decoded; 0: refused at once
    std::string_view estimated;  // what makes the fixture show the fault
  };
  const std::vector<Case> cases = {
      {"quiet-start.mp3", 30.0, "an estimate past the limit"},
      {"piped.flac", 3.0, "no length"},
      {"stated.wav", 0.0, "a stated length past the limit"},
  };
  for (const Case& c : cases) {
    auto info = shortened.probe(dir / c.name);
    if (c.sound == 0.0) {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error(), too_long_recording()) << c.name;
      continue;
    }
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    if (c.name == "piped.flac") {
      ASSERT_EQ(info->duration, 0.0) << "ffprobe now gives " << c.estimated;
    } else {
      ASSERT_GT(info->duration, 40.0) << "ffprobe no longer gives " << c.estimated;
    }
    auto taken = shortened.import_pcm(*info, dir / "temp");
    ASSERT_TRUE(taken) << c.name << ": " << taken.error();
    EXPECT_NEAR(static_cast<double>(taken->frames) / 16000.0, c.sound, 0.2) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

// A FLAC whose STREAMINFO states 1 s over 600 s of sound, as a damaged or hostile file may: its decode
// stops just past the limit, so the temp folder never holds more than an accepted recording's PCM.
TEST_F(AudioTools_, DecodeOfARecordingLongerThanItsHeaderSaysStopsJustPastTheLimit) {
  make_media({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "600", "-c:a", "flac"},
             dir / "long.flac");
  std::string bytes = test::read_file(dir / "long.flac");
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  // STREAMINFO follows the first block header; its total samples are the low 36 bits of bytes 18 to 25.
  uint64_t packed = 0;
  for (int i = 0; i < 8; ++i) packed = (packed << 8) | static_cast<uint8_t>(bytes[18 + i]);
  ASSERT_EQ(packed & 0xFFFFFFFFFull, 600ull * 16000);
  packed = (packed & ~0xFFFFFFFFFull) | 16000;
  for (int i = 7; i >= 0; --i, packed >>= 8) bytes[18 + i] = static_cast<char>(packed & 0xFF);
  test::write_file(dir / "long.flac", bytes);

  AudioTools shortened = tools;
  shortened.max_duration_seconds = 2.0;
  auto info = shortened.probe(dir / "long.flac");
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ(info->duration, 1.0);
  std::filesystem::create_directory(dir / "temp");
  std::atomic<bool> done = false;
  uint64_t most = 0;
  std::jthread watcher([&] {
    while (!done.load()) {
      uint64_t held = 0;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir / "temp", ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code size_ec;
        const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
        if (!size_ec) held += size;
      }
      most = std::max(most, held);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto imported = shortened.import_pcm(*info, dir / "temp");
  done = true;
  watcher.join();
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), too_long_recording());
  // The limit and the overrun at 4 bytes a frame, and one read block.
  EXPECT_LE(most, uint64_t{(2 + 1) * 16000 * 4} + (1u << 20));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

// A disk that fills up while the recording is decoded, or that has no room left for its playback copy,
// is told in the words of opening a file, and the temp folder is left as it was.
TEST_F(AudioTools_, FullDiskWhileOpeningSaysSoAndLeavesNothing) {
  FullDisk full;
  const auto file = tone("a.flac", 48000, 2, {"-c:a", "flac"});
  auto info = tools.probe(file);
  ASSERT_TRUE(info) << info.error();
  std::filesystem::create_directory(dir / "temp");
  const auto expect_refused = [&](const Result<PcmAsset>& imported, std::string_view when) {
    ASSERT_FALSE(imported) << when;
    EXPECT_EQ(imported.error(), no_room_to_open()) << when;
    EXPECT_EQ(imported.error().code, ErrorCode::DiskFull) << when;
    EXPECT_EQ(imported.error().message, "There isn't enough free space to open this recording.") << when;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "temp")) << when;
  };
  {
    file_io::ScopedOps scoped(full);
    expect_refused(tools.import_pcm(*info, dir / "temp"), "decoding");
  }
  // Room for the PCM (just written) and not for the 16-bit copy of its 48000 stereo frames.
  AudioTools cramped = tools;
  cramped.free_space = [](const std::filesystem::path&) { return uint64_t{48000 * 2 * 2}; };
  expect_refused(cramped.import_pcm(*info, dir / "temp"), "copying");
  cramped.free_space = [](const std::filesystem::path&) { return uint64_t{3} << 20; };
  EXPECT_TRUE(cramped.import_pcm(*info, dir / "temp"));
}

// A podcast longer than the limit whose length ffprobe only estimates is decoded up to the limit. A
// disk that fills up before that says the recording is too long, which is what stops it anyway, rather
// than sending the user to free room for a decode that ends in that answer. Within the limit the same
// full disk says so.
TEST_F(AudioTools_, FullDiskWhileOpeningARecordingEstimatedPastTheLimitSaysItIsTooLong) {
  FullDisk full;
  const auto mp3 = tone("podcast.mp3", 16000, 1, {"-c:a", "libmp3lame", "-b:a", "32k"}, 3.0);
  std::filesystem::create_directory(dir / "temp");
  const std::vector<std::pair<double, AppError>> cases = {
      {2.0, too_long_recording()},
      {5.0, no_room_to_open()},
  };
  for (const auto& [limit, answer] : cases) {
    AudioTools shortened = tools;
    shortened.max_duration_seconds = limit;
    auto info = shortened.probe(mp3);
    ASSERT_TRUE(info) << limit << ": " << info.error();
    ASSERT_FALSE(info->length_stated);
    ASSERT_NEAR(info->duration, 3.0, 0.1);
    file_io::ScopedOps scoped(full);
    auto imported = shortened.import_pcm(*info, dir / "temp");
    ASSERT_FALSE(imported) << limit;
    EXPECT_EQ(imported.error(), answer) << limit;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "temp")) << limit;
  }
}

// The peaks file needs room beside the playback copy: ten minutes of sound make a peaks file of about
// 1.8 MB. A disk with room for the copy and a megabyte more is told it is full before anything is
// copied, rather than failing the copy halfway as a file that could not be saved.
TEST_F(AudioTools_, RoomBeforeThePlaybackCopyCountsThePeaksFile) {
  const auto file = tone("talk.flac", 16000, 1, {"-c:a", "flac"}, 600.0);
  auto info = tools.probe(file);
  ASSERT_TRUE(info) << info.error();
  std::filesystem::create_directory(dir / "temp");
  constexpr uint64_t kFrames = 600 * 16000;
  constexpr uint64_t kCopy = kFrames * 2;
  constexpr uint64_t kSpare = (uint64_t{1} << 20) + (uint64_t{64} << 10);
  AudioTools cramped = tools;
  cramped.free_space = [&](const std::filesystem::path&) { return kCopy + kSpare; };
  auto refused = cramped.import_pcm(*info, dir / "temp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), no_room_to_open());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));

  auto imported = tools.import_pcm(*info, dir / "temp");
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(imported->frames, kFrames);
  const uint64_t peaks = std::filesystem::file_size(imported->peaks);
  EXPECT_GT(peaks, kSpare) << "the peaks file no longer outgrows the spare room";
  EXPECT_LE(peaks, max_peaks_file_bytes(kFrames));
  EXPECT_GE(std::filesystem::file_size(imported->wav), kCopy);
}

// An AAC recording of exactly the limit states that length, and its decode adds the codec's padding
// past it (a 5 s file at 44.1 kHz decodes to 221,184 frames): it opens, at its own length.
TEST_F(AudioTools_, RecordingOfExactlyTheLimitOpensDespiteTheCodecsPadding) {
  const auto m4a = tone("limit.m4a", 44100, 1, {"-c:a", "aac"}, 5.0);
  AudioTools shortened = tools;
  shortened.max_duration_seconds = 5.0;
  auto info = shortened.probe(m4a);
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->length_stated);
  ASSERT_EQ(info->duration, 5.0);
  std::filesystem::create_directory(dir / "temp");
  auto imported = shortened.import_pcm(*info, dir / "temp");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->frames, 5u * 44100);
  EXPECT_EQ(std::filesystem::file_size(imported->pcm), 5u * 44100 * 4);
  auto playback = tools.probe(imported->wav);
  ASSERT_TRUE(playback) << playback.error();
  EXPECT_EQ(playback->duration, 5.0);
  EXPECT_EQ(with_decoded_length(*info, imported->frames).duration_ms, 5000u);
}

TEST_F(AudioTools_, SixChannelImportGivesStereoWorkingFiles) {
  const auto file = tone("six.flac", 48000, 6, {"-c:a", "flac"}, 2.0);
  auto info = tools.probe(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->note, "Downmixed from 6 channels.");
  EXPECT_EQ(info->working_channels, 2u);
  std::filesystem::create_directory(dir / "temp");
  auto asset = tools.import_pcm(*info, dir / "temp");
  ASSERT_TRUE(asset) << asset.error();
  EXPECT_EQ(asset->channels, 2u);
  EXPECT_EQ(asset->sample_rate, 48000u);
  EXPECT_EQ(asset->frames, 96000u);
  EXPECT_EQ(std::filesystem::file_size(asset->pcm), 96000u * 2 * 4);
  const auto folder = asset->dir->path();
  EXPECT_TRUE(folder.filename().string().starts_with("audio-import-"));
  EXPECT_EQ(folder.filename().string().size(), 19u);
  const std::string id = asset->pcm.filename().string().substr(0, 36);
  EXPECT_TRUE(is_uuid(id));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{id + "-source-peaks.jpg", id + "-source-peaks.json",
                                                        id + "-source.pcm", id + "-source.wav"}));
  EXPECT_EQ(asset->peaks, folder / (id + "-source-peaks.json"));
  auto playback = tools.probe(asset->wav);
  ASSERT_TRUE(playback);
  EXPECT_EQ(playback->bits, 16u);
  EXPECT_EQ(playback->channels, 2u);
  auto peaks = peaks_for_range(asset->peaks, 10, 48000, 0.0, 2.0, 2.0);
  ASSERT_TRUE(peaks);
  EXPECT_GT((*peaks)[1], 0.05f);  // the tone is there

  // A second import of the same recording shares nothing with the first; the last holder of the
  // folder takes it along.
  auto again = tools.import_pcm(*info, dir / "temp");
  ASSERT_TRUE(again);
  EXPECT_NE(again->dir->path(), folder);
  *asset = {};
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(AudioTools_, CancelledImportLeavesNoWorkingFolder) {
  const auto file = tone("a.wav", 48000, 1, {});
  auto info = tools.probe(file);
  ASSERT_TRUE(info);
  std::filesystem::create_directory(dir / "temp");
  EXPECT_TRUE(tools.import_pcm_cancellable(*info, dir / "temp", fresh_flag(true)).error().is_cancelled());
  AudioTools slow{slow_tool(), CORVEL_FFPROBE_PATH};
  std::vector<std::jthread> threads;
  const auto started = std::chrono::steady_clock::now();
  auto cancelled =
      slow.import_pcm_cancellable(*info, dir / "temp", cancel_after(std::chrono::milliseconds(100), threads));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

// The playback copy and the peaks are made side by side: a copy that fails or is cancelled while the
// peaks are being built ends the import with its own outcome and leaves no working folder.
class AudioImportConcurrency : public AudioTools_ {
 protected:
  // The real ffmpeg, except that the playback copy (16-bit output) marks `started` and then does `then`.
  std::filesystem::path stalling_copy_tool(const std::string& then) {
    test::write_file(dir / "copy-ffmpeg", "#!/bin/sh\ncase \"$*\" in *pcm_s16le*) touch '" +
                                              (dir / "started").string() + "'; " + then + ";; esac\nexec '" +
                                              CORVEL_FFMPEG_PATH + "' \"$@\"\n");
    ::chmod((dir / "copy-ffmpeg").c_str(), 0755);
    return dir / "copy-ffmpeg";
  }
};

TEST_F(AudioImportConcurrency, CopyFailureOrCancelWhilePeaksAreBuiltLeavesNothing) {
  const auto file = tone("a.wav", 48000, 2, {}, 3.0);
  auto info = tools.probe(file);
  ASSERT_TRUE(info);
  std::filesystem::create_directory(dir / "temp");

  AudioTools failing{stalling_copy_tool("exit 1"), CORVEL_FFPROBE_PATH};
  auto failed = failing.import_pcm_cancellable(*info, dir / "temp", fresh_flag());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failure_code(failed.error()), ErrorCode::EncodeFailed);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));

  std::filesystem::remove(dir / "started");
  AudioTools stalling{stalling_copy_tool("exec sleep 10"), CORVEL_FFPROBE_PATH};
  auto flag = fresh_flag();
  std::jthread canceller([&] {
    for (int i = 0; i < 2000 && !std::filesystem::exists(dir / "started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    flag->store(true);
  });
  auto cancelled = stalling.import_pcm_cancellable(*info, dir / "temp", flag);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

TEST_F(AudioTools_, ResampleAndFailedRuns) {
  std::vector<float> mono(48000);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = std::sin(static_cast<float>(i) * 0.02f) * 0.5f;
  // Equal rates: a copy, and no tool runs (this one does not exist).
  auto same = resample_channel(dir / "no-ffmpeg", mono, 48000, 48000, fresh_flag(), dir.path());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, mono);
  auto down = resample_channel(CORVEL_FFMPEG_PATH, mono, 48000, 16000, fresh_flag(), dir.path());
  ASSERT_TRUE(down) << down.error().error->debug();
  EXPECT_NEAR(static_cast<double>(down->size()), 16000.0, 64.0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});  // the resampling folder is gone

  // A set flag starts nothing; a tool that fails is E_ENCODE_FAILED.
  const auto c = ffmpeg::command(dir / "no-ffmpeg");
  EXPECT_TRUE(run_audio_ffmpeg(c, {}, {}, fresh_flag(true)).error().is_cancelled());
  EXPECT_EQ(failure_code(run_audio_ffmpeg(c, {}, {}, fresh_flag()).error()), ErrorCode::EncodeFailed);
  auto bad = ffmpeg::command(CORVEL_FFMPEG_PATH);
  bad.args_add({"-f", "f32le", "-i", "/nonexistent.pcm", "-f", "null", "-"});
  EXPECT_EQ(failure_code(run_audio_ffmpeg(bad, {}, {}, fresh_flag()).error()), ErrorCode::EncodeFailed);
}

TEST_F(AudioTools_, ExportsEncodeEachFormat) {
  std::filesystem::create_directories(dir / "out");
  std::filesystem::create_directories(dir / "temp");
  std::vector<float> stereo(2 * 48000);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = std::sin(static_cast<float>(i / 2) * 0.05f) * 0.5f;
  AudioInfo info;
  info.sample_rate = 48000;
  info.channels = info.working_channels = 2;
  info.duration = 1.0;
  struct Case {
    AudioExportFormat format;
    uint32_t bits;
    bool is_float;
    std::string codec;
  };
  const std::vector<Case> cases = {
      {AudioExportFormat::Wav, 32, true, "pcm_f32le"}, {AudioExportFormat::Wav, 24, false, "pcm_s24le"},
      {AudioExportFormat::Flac, 24, false, "flac"},    {AudioExportFormat::Mp3, 16, false, "mp3"},
      {AudioExportFormat::M4a, 16, false, "aac"},
  };
  for (const Case& c : cases) {
    info.bits = c.bits;
    info.is_float = c.is_float;
    auto path = export_audio_in_temp(tools, stereo, info, c.format, 192, dir / "out", "voice_denoise",
                                     fresh_flag(), dir / "temp");
    ASSERT_TRUE(path) << c.codec;
    auto back = ffmpeg::capture(probe_command(CORVEL_FFPROBE_PATH, *path), {}, {});
    ASSERT_TRUE(back);
    const auto report = nlohmann::json::parse(back->begin(), back->end());
    EXPECT_EQ(report["streams"][0]["codec_name"], c.codec) << *path;
    EXPECT_FALSE(report["format"].contains("tags") && report["format"]["tags"].contains("title"));
  }
  // Two WAV exports above: the second one took the next number.
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "voice_denoise.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "voice_denoise_2.wav"));
  // A partial file left by a crashed export also moves the export on.
  test::write_file(dir / "out" / "voice_trim.flac.partial", "left");
  info.bits = 16;
  auto moved = export_audio_in_temp(tools, stereo, info, AudioExportFormat::Flac, 128, dir / "out",
                                    "voice_trim", fresh_flag(), dir / "temp");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->filename(), "voice_trim_2.flac");
  EXPECT_EQ(test::read_file(dir / "out" / "voice_trim.flac.partial"), "left");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

TEST_F(AudioTools_, ExportRefusalsAndCancelLeaveNothing) {
  std::filesystem::create_directories(dir / "out");
  std::filesystem::create_directories(dir / "temp");
  test::write_file(dir / "out" / "keep.txt", "mine");
  AudioInfo info;
  info.sample_rate = 48000;
  info.channels = info.working_channels = 1;
  info.duration = 1.0;
  const std::vector<float> mono(48000, 0.25f);
  auto bad_rate = export_audio_in_temp(tools, mono, info, AudioExportFormat::Wav, 160, dir / "out", "v",
                                       fresh_flag(), dir / "temp");
  ASSERT_FALSE(bad_rate);
  EXPECT_EQ(failure_code(bad_rate.error()), ErrorCode::Internal);
  EXPECT_EQ(bad_rate.error().error->detail, "invalid audio bitrate");

  AudioTools slow{slow_tool(), CORVEL_FFPROBE_PATH};
  std::vector<std::jthread> threads;
  auto cancelled = export_audio_in_temp(slow, mono, info, AudioExportFormat::Mp3, 192, dir / "out", "v",
                                        cancel_after(std::chrono::milliseconds(100), threads), dir / "temp");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));

  // A failed encoder leaves nothing either.
  AudioTools broken{dir / "no-ffmpeg", CORVEL_FFPROBE_PATH};
  auto failed = export_audio_in_temp(broken, mono, info, AudioExportFormat::Wav, 192, dir / "out", "v",
                                     fresh_flag(), dir / "temp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failure_code(failed.error()), ErrorCode::EncodeFailed);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

}  // namespace
}  // namespace corvel::audio

// The stems cache: one folder per separation with both stems' working files, gone when the last holder
// lets go and at once when caching fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "corvel/audio_effects.h"
#include "image_fs.h"
#include "support/temp_dir.h"

namespace corvel::audio {
namespace {

// A new flag that is not set, so caching runs to the end unless a test sets it.
CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The two stems follow different ramps, with periods 300 and 200. A stem written under the other's
// name or read back wrongly therefore fails the equality checks.
SeparatedAudio separated(size_t samples) {
  SeparatedAudio s;
  for (size_t i = 0; i < samples; ++i) {
    s.vocals.push_back(0.001f * static_cast<float>(i % 300));
    s.music.push_back(-0.002f * static_cast<float>(i % 200));
  }
  return s;
}

std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> list;
  for (const auto& e : std::filesystem::directory_iterator(dir)) list.push_back(e.path());
  return list;
}

std::set<std::string> names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& p : entries(dir)) out.insert(p.filename().string());
  return out;
}

// The file is read as one channel with a fresh flag. A failed read gives an empty vector, which
// then fails the comparison with the expected samples.
std::vector<float> read_floats(const std::filesystem::path& path) {
  JobResult<std::vector<float>> r = read_pcm_f32_cancellable(path, 1, fresh_flag());
  return r ? *r : std::vector<float>{};
}

// Bytes 22 and 23 of the 44-byte WAV header hold the channel count, little-endian. The zeroed
// buffer makes a short or missing file read as 0 channels.
uint16_t wav_channels(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[44] = {};
  in.read(header, sizeof header);
  return static_cast<uint16_t>(static_cast<unsigned char>(header[22]) | static_cast<unsigned char>(header[23])
                                                                            << 8);
}

// Every cache call uses 22,050 Hz, the Vocals options and the test's own temporary folder. The
// folder count in a test is therefore exactly what caching left there.
class StemsCache : public ::testing::Test {
 protected:
  JobResult<ProcessedAudio> cache(const SeparatedAudio& s, uint32_t channels,
                                  CancelFlag flag = fresh_flag()) {
    return cache_vocals(tools_, s, 22'050, channels, FeatureOptions(options::Vocals{}), temp_.path(), flag);
  }
  test::TempDir temp_;
  AudioTools tools_{CORVEL_FFMPEG_PATH, CORVEL_FFPROBE_PATH};
};

TEST_F(StemsCache, BothStemsLieInOneFolderThatGoesWithTheLastHolder) {
  const SeparatedAudio s = separated(2 * 5'000);
  std::filesystem::path folder;
  {
    JobResult<ProcessedAudio> result = cache(s, 2);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(entries(temp_.path()).size(), 1u);
    folder = entries(temp_.path()).front();
    const std::string name = folder.filename().string();
    EXPECT_TRUE(name.starts_with("audio-vocals-"));
    // The folder name is "audio-vocals-" followed by exactly six more characters.
    EXPECT_EQ(name.size(), std::string("audio-vocals-").size() + 6);
    EXPECT_EQ(names(folder),
              (std::set<std::string>{"vocals.pcm", "vocals-peaks.json", "vocals-peaks.jpg", "vocals.wav",
                                     "music.pcm", "music-peaks.json", "music-peaks.jpg", "music.wav"}));
    EXPECT_EQ(read_floats(folder / "vocals.pcm"), s.vocals);
    EXPECT_EQ(read_floats(folder / "music.pcm"), s.music);
    EXPECT_EQ(wav_channels(folder / "music.wav"), 2);

    // The record plays the music stem; the voice is reached through the stems.
    ASSERT_TRUE(result->stems.has_value());
    EXPECT_EQ(result->pcm, folder / "music.pcm");
    EXPECT_EQ(result->peaks, folder / "music-peaks.json");
    EXPECT_EQ(result->wav, folder / "music.wav");
    EXPECT_EQ(result->stems->music, (AudioStem{result->pcm, result->peaks, result->wav}));
    EXPECT_EQ(result->stems->vocals,
              (AudioStem{folder / "vocals.pcm", folder / "vocals-peaks.json", folder / "vocals.wav"}));
    EXPECT_TRUE(is_uuid(result->id));
    // A timestamp shorter than 25 characters compares "" with "+00:00" and fails. Otherwise its
    // last six characters must be the UTC offset.
    EXPECT_EQ(result->created_at.size() >= 25 ? result->created_at.substr(result->created_at.size() - 6) : "",
              "+00:00");
    EXPECT_TRUE(result->pauses.empty());
    EXPECT_EQ(result->options, FeatureOptions(options::Vocals{}));

    // The copy shares the folder. Replacing result with a cancelled job drops one holder, and the
    // folder has to survive that.
    const ProcessedAudio copy = *result;  // a second holder keeps the folder alive
    result = job_cancelled();
    EXPECT_TRUE(std::filesystem::exists(folder));
    (void)copy;
  }
  // Once the copy, the last holder, leaves the scope, the folder is gone.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(StemsCache, MonoSeparationGivesMonoStems) {
  JobResult<ProcessedAudio> result = cache(separated(4'000), 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_floats(result->stems->vocals.pcm).size(), 4'000u);
  EXPECT_EQ(wav_channels(result->stems->vocals.wav), 1);
  EXPECT_EQ(wav_channels(result->wav), 1);
}

TEST_F(StemsCache, TwoSeparationsKeepTheirOwnFolders) {
  JobResult<ProcessedAudio> first = cache(separated(1'000), 1);
  JobResult<ProcessedAudio> second = cache(separated(1'000), 1);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  const std::filesystem::path first_dir = first->dir->path();
  const std::filesystem::path second_dir = second->dir->path();
  EXPECT_NE(first_dir, second_dir);
  // Releasing the first result removes only its own folder. The second separation's files stay.
  first = job_cancelled();
  EXPECT_FALSE(std::filesystem::exists(first_dir));
  EXPECT_TRUE(std::filesystem::exists(second->wav));
}

// Refuses to create the music stem's PCM file, noting whether the voice's files were all there by then.
struct MusicWriteFails : file_io::Ops {
  bool vocals_written = false;
  // Every other file opens normally. Only music.pcm fails, with ENOSPC and -1 as a full disk would
  // give.
  int open(const char* path, int flags, mode_t mode) override {
    const std::filesystem::path p(path);
    if (p.filename() == "music.pcm") {
      // This records whether the vocals' WAV and peaks files were already written when the music
      // stem began. The later empty-folder check then shows they were actually removed.
      vocals_written = std::filesystem::exists(p.parent_path() / "vocals.wav") &&
                       std::filesystem::exists(p.parent_path() / "vocals-peaks.json");
      errno = ENOSPC;
      return -1;
    }
    return Ops::open(path, flags, mode);
  }
};

TEST_F(StemsCache, FailedMusicStemRemovesTheVoiceAlreadyWritten) {
  MusicWriteFails faults;
  file_io::ScopedOps scoped(faults);
  JobResult<ProcessedAudio> result = cache(separated(3'000), 1);
  ASSERT_FALSE(result.has_value());
  ASSERT_FALSE(result.error().is_cancelled());
  // A full disk while writing a stem comes back as WriteDenied, not as a cancellation.
  EXPECT_EQ(result.error().error->code, ErrorCode::WriteDenied);
  EXPECT_TRUE(faults.vocals_written);
  EXPECT_TRUE(entries(temp_.path()).empty());
}

TEST_F(StemsCache, CancelledCachingLeavesNothing) {
  CancelFlag flag = fresh_flag();
  // The flag is set before the call, so caching sees it at once. It must report a cancellation and
  // leave no folder behind.
  flag->store(true);
  JobResult<ProcessedAudio> result = cache(separated(3'000), 1, flag);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(entries(temp_.path()).empty());
}

TEST_F(StemsCache, FolderThatCannotBeMadeIsWriteDenied) {
  // The parent folder "missing" does not exist. The cache folder is not created along with its
  // parents, and the call is refused as WriteDenied.
  JobResult<ProcessedAudio> result =
      cache_vocals(tools_, separated(10), 22'050, 1, FeatureOptions(options::Vocals{}),
                   temp_ / "missing" / "deeper", fresh_flag());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error->code, ErrorCode::WriteDenied);
}

}  // namespace
}  // namespace corvel::audio

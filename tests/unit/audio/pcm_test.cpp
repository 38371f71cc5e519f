/*
 * Tests raw float PCM files, which hold four bytes per sample and no header. They cover writing
 * and reading with a cancel flag, whole-frame length checks, mono mixing both in memory and block
 * by block from disk, write faults injected through file_io::ScopedOps, and OwnedFile's deletion
 * on scope exit. fresh_flag() gives a flag that is not set, and fresh_flag(true) one that is
 * already cancelled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "corvel/audio_pcm.h"
#include "support/fs_faults.h"
#include "unit/audio/audio_support.h"

namespace corvel::audio {
namespace {

using test::failure_code;
using test::fresh_flag;
using test::TempDir;

TEST(PcmFiles, WrittenSamplesReadBackExactly) {
  TempDir dir;
  std::vector<float> samples(40000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f) * 1.5f;
  // A negative zero and values beyond full scale are only told apart from their rewritten forms by
  // the memcmp below, which compares bits rather than values.
  samples[7] = -0.0f;
  ASSERT_TRUE(write_pcm_f32_cancellable(dir / "a.pcm", samples, fresh_flag()));
  // The file holds four bytes per sample: 40000 samples make 160000 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir / "a.pcm"), samples.size() * 4);
  auto read = read_pcm_f32_cancellable(dir / "a.pcm", 2, fresh_flag());
  ASSERT_TRUE(read);
  EXPECT_EQ(std::memcmp(read->data(), samples.data(), samples.size() * 4), 0);  // beyond full scale kept
}

TEST(PcmFiles, MalformedLengthsAreDamagedFiles) {
  TempDir dir;
  struct Case {
    size_t bytes;
    uint32_t channels;
    bool ok;
  };
  // A file is accepted only when its length is a whole number of frames of 4 * channels bytes. So
  // 10 and 65538 bytes (not a multiple of 4) fail, as do 12 bytes with 2 channels (3 samples) and
  // any length with 0 channels. A length of 0 bytes is accepted.
  for (const Case c : {Case{10, 1, false}, Case{12, 2, false}, Case{0, 2, true}, Case{16, 2, true},
                       Case{8, 0, false}, Case{65537 * 4, 1, true}, Case{65538, 1, false}}) {
    test::write_file(dir / "x.pcm", std::string(c.bytes, '\0'));
    auto read = read_pcm_f32_cancellable(dir / "x.pcm", c.channels, fresh_flag());
    EXPECT_EQ(read.has_value(), c.ok) << c.bytes << " bytes, " << c.channels << " channels";
    if (read) {
      // The count is in samples, not frames.
      EXPECT_EQ(read->size(), c.bytes / 4);
    } else {
      EXPECT_EQ(failure_code(read.error()), ErrorCode::CorruptFile);
    }
    // Read as mono, block by block, the same files are judged alike.
    auto mono = read_mono_cancellable(dir / "x.pcm", c.channels, fresh_flag());
    EXPECT_EQ(mono.has_value(), c.ok) << c.bytes << " bytes, " << c.channels << " channels, mono";
    if (!mono) {
      EXPECT_EQ(failure_code(mono.error()), ErrorCode::CorruptFile);
    }
  }
  // A missing file and a folder are both reported as CorruptFile, not as a separate not-found
  // code.
  auto missing = read_pcm_f32_cancellable(dir / "missing.pcm", 1, fresh_flag());
  ASSERT_FALSE(missing);
  EXPECT_EQ(failure_code(missing.error()), ErrorCode::CorruptFile);
  auto folder = read_pcm_f32_cancellable(dir.path(), 1, fresh_flag());
  ASSERT_FALSE(folder);
  EXPECT_EQ(failure_code(folder.error()), ErrorCode::CorruptFile);
}

TEST(PcmFiles, ReadingAPipeDoesNotHang) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO that has no writer would normally block, so the read must refuse it without
  // waiting.
  auto read = read_pcm_f32_cancellable(dir / "fifo", 1, fresh_flag());
  ASSERT_FALSE(read);
  EXPECT_EQ(failure_code(read.error()), ErrorCode::CorruptFile);
}

TEST(PcmFiles, CancelledWorkEndsCancelled) {
  TempDir dir;
  const std::vector<float> samples(100, 0.25f);
  test::write_floats(dir / "a.pcm", samples);
  EXPECT_TRUE(read_pcm_f32_cancellable(dir / "a.pcm", 1, fresh_flag(true)).error().is_cancelled());
  EXPECT_TRUE(write_pcm_f32_cancellable(dir / "b.pcm", samples, fresh_flag(true)).error().is_cancelled());
  EXPECT_TRUE(copy_pcm_cancellable(samples, fresh_flag(true)).error().is_cancelled());
  // Copying nothing still checks the flag, unlike mixing nothing below.
  EXPECT_TRUE(copy_pcm_cancellable({}, fresh_flag(true)).error().is_cancelled());
  EXPECT_TRUE(mono_mix_cancellable(samples, 2, fresh_flag(true)).error().is_cancelled());
  EXPECT_TRUE(mono_mix_cancellable({}, 2, fresh_flag(true)));  // nothing to mix: no check
}

TEST(PcmFiles, WriteFailureIsWriteDenied) {
  TempDir dir;
  test::FsFaults faults;
  faults.write_error = ENOSPC;
  // While scoped is alive, file writes fail with ENOSPC, and that failure must surface as
  // WriteDenied.
  file_io::ScopedOps scoped(faults);
  auto written = write_pcm_f32_cancellable(dir / "a.pcm", std::vector<float>(50000, 0.5f), fresh_flag());
  ASSERT_FALSE(written);
  EXPECT_EQ(failure_code(written.error()), ErrorCode::WriteDenied);
  // Only failure is checked here, not which code a missing folder gives.
  auto no_folder = write_pcm_f32_cancellable(dir / "none" / "a.pcm", std::vector<float>(4), fresh_flag());
  EXPECT_FALSE(no_folder);
}

TEST(PcmFiles, MonoMixIsTheMeanOfWholeFrames) {
  // Each output sample is the mean of one frame: (1 - 1) / 2 = 0 and (0.5 + 0.5) / 2 = 0.5. With 3
  // channels, (3 + 6 + 9) / 3 = 6.
  EXPECT_EQ(mono_mix(std::vector<float>{1.0f, -1.0f, 0.5f, 0.5f}, 2), (std::vector<float>{0.0f, 0.5f}));
  // A trailing partial frame is dropped: 5 samples in 2 channels give 2 frames.
  EXPECT_EQ(mono_mix(std::vector<float>{1, 2, 3, 4, 5}, 2).size(), 2u);
  EXPECT_EQ(mono_mix(std::vector<float>{3, 6, 9, 1, 1, 1}, 3), (std::vector<float>{6.0f, 1.0f}));
  const std::vector<float> big(3 * 40001, 0.75f);
  auto mixed = mono_mix_cancellable(big, 3, fresh_flag());
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, mono_mix(big, 3));
  EXPECT_EQ(mixed->size(), 40001u);
  // One sample cannot fill a 2-channel frame, so the mix is empty but still a success.
  EXPECT_TRUE(mono_mix_cancellable(std::vector<float>{1.0f}, 2, fresh_flag())->empty());
}

// The mono read mixes block by block; frames that straddle its blocks (three channels) and a last short
// block must give exactly the mix of the whole file.
TEST(PcmFiles, MonoReadIsTheMixOfTheWholeFile) {
  TempDir dir;
  for (uint32_t channels : {1u, 2u, 3u}) {
    std::vector<float> samples(channels * (3 * kCancelBlock + 123));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.37f);
    samples[0] = -0.0f;
    test::write_floats(dir / "a.pcm", samples);
    auto mono = read_mono_cancellable(dir / "a.pcm", channels, fresh_flag());
    ASSERT_TRUE(mono);
    // A single channel is read back unchanged, with no mixing step.
    const auto expected = channels == 1 ? samples : mono_mix(samples, channels);
    ASSERT_EQ(mono->size(), expected.size());
    EXPECT_EQ(std::memcmp(mono->data(), expected.data(), expected.size() * 4), 0) << channels;
    EXPECT_TRUE(read_mono_cancellable(dir / "a.pcm", channels, fresh_flag(true)).error().is_cancelled());
  }
}

// OwnedFile removes its file when destroyed, unless keep() was called first.
TEST(PcmFiles, OwnedFileDeletesUnlessKept) {
  TempDir dir;
  test::write_file(dir / "a", "x");
  test::write_file(dir / "b", "x");
  { OwnedFile a(dir / "a"); }
  {
    OwnedFile b(dir / "b");
    b.keep();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b"));
}

}  // namespace
}  // namespace corvel::audio

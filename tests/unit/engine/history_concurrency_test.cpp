// Two copies of the program on one data folder: one records exports while the other starts, and the
// start's sweeps of the folder (leftover temporary files, stray thumbnails) run in the middle of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvel/history.h"
#include "support/temp_dir.h"

namespace corvel::history {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(HistoryConcurrency, OneStoreRecordsWhileAnotherLoadsTheSameFolder) {
  TempDir dir;
  const fs::path folder = dir / "history";
  write_file(dir / "out.png", "exported");
  auto store = HistoryStore::load(folder);

  std::atomic<bool> recording_done{false};
  std::atomic<int> loads{0};
  std::thread other_copy([&] {
    while (!recording_done.load()) {
      (void)HistoryStore::load(folder);
      loads.fetch_add(1);
    }
  });
  // The other copy is loading before the first recording starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (loads.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

  constexpr int kRecordings = 60;
  const ExportRecord record{dir / "out.png", dir / "in.png", "png", 40, 20, options::Upscale{Scale::Two},
                            Module::Image};
  std::vector<std::string> ids;
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < kRecordings; ++i) {
    auto entry = store.record(record, [](const fs::path& thumb) -> Result<DisplayImage> {
      write_file(thumb, "jpeg");
      return DisplayImage{thumb.string(), 320, 160};
    });
    if (entry) {
      ids.push_back(entry->id);
    } else if (failed++ == 0) {
      first_failure = entry.error().debug();
    }
  }
  recording_done = true;
  other_copy.join();

  EXPECT_GT(loads.load(), 0);
  EXPECT_EQ(failed, 0) << "of " << kRecordings << ", the first: " << first_failure;
  // Every recording is in the file, with its thumbnail.
  const auto reloaded = HistoryStore::load(folder).list(Module::Image, std::nullopt);
  ASSERT_EQ(reloaded.entries.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(reloaded.entries[i].id, ids[ids.size() - 1 - i]);
    EXPECT_TRUE(reloaded.entries[i].thumbnail) << i;
  }
}

}  // namespace
}  // namespace corvel::history

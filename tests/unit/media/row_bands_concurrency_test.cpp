// The shared workers of the whole-image passes: several jobs may resize or sharpen at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "corvel/row_bands.h"

namespace corvel::row_bands {
namespace {

// Each caller's rows are all visited exactly once, even with several callers and nested calls at once.
TEST(RowBandsConcurrency, EveryRowOnceWithCallersAtTheSameTime) {
  constexpr size_t kCallers = 4;
  constexpr size_t kRows = 1000;
  std::vector<std::vector<int>> visits(kCallers, std::vector<int>(kRows, 0));
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        for_each_band(kRows, 7, [&](size_t begin, size_t end) {
          EXPECT_LT(begin, end);
          // A pass inside a band (a resize inside a sharpen) runs on this thread alone.
          for_each_band(end - begin, 1, [&](size_t b, size_t e) {
            for (size_t y = begin + b; y < begin + e; ++y) ++visits[c][y];
          });
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) {
    for (size_t y = 0; y < kRows; ++y) ASSERT_EQ(visits[c][y], 20) << "caller " << c << " row " << y;
  }
}

// A band that runs out of memory fails the whole pass, but only after every other band has stopped
// using the caller's buffers.
TEST(RowBandsConcurrency, FailedBandIsReportedAfterAllBandsStopped) {
  std::atomic<int> running{0};
  std::atomic<bool> overlap_after_return{false};
  EXPECT_THROW(for_each_band(64, 1,
                             [&](size_t begin, size_t) {
                               ++running;
                               if (begin == 0) {
                                 --running;
                                 throw std::bad_alloc();
                               }
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
                               --running;
                             }),
               std::bad_alloc);
  overlap_after_return = running.load() != 0;
  EXPECT_FALSE(overlap_after_return.load());
  EXPECT_GE(threads(), 1u);
}

}  // namespace
}  // namespace corvel::row_bands

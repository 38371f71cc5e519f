// Cancellable audio model runs: the check before the run, the watcher during it and the check after it.
#include "corvel/termination.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "corvel/inference.h"
#include "support/inference_support.h"

namespace corvel::audio_dfn {
namespace {

using Clock = std::chrono::steady_clock;

using test::kStopLimit;

class Termination : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = inference::InferenceEngine::create(true, "/cache", nullptr);
    ASSERT_TRUE(engine.has_value());
    engine_ = *engine;
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    endless_ =
        Ort::Session(engine_->environment(), test::stand_in_model("never-ending.onnx").c_str(), options);
  }

  // One run of the never-ending model: it only ends when the runtime is told to terminate it.
  Result<int> endless_run(Ort::RunOptions& options) {
    std::array<float, 3 * 2 * 2> input{};
    const std::array<int64_t, 4> shape{1, 3, 2, 2};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value value = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), 4);
    const char* in_name = "input";
    const char* out_name = "output";
    try {
      started_.store(true);
      endless_.Run(options, &in_name, &value, 1, &out_name, 1);
      return 1;
    } catch (const Ort::Exception& e) {
      return fail(AppError::internal(e.what()));
    }
  }

  std::shared_ptr<inference::InferenceEngine> engine_;
  Ort::Session endless_{nullptr};
  std::atomic<bool> started_{false};
};

TEST_F(Termination, CancelledBeforeTheRunNeverStartsIt) {
  bool ran = false;
  const Result<int> out = with_termination([] { return true; },
                                           [&](Ort::RunOptions&) -> Result<int> {
                                             ran = true;
                                             return 1;
                                           });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().detail, "cancelled");
  EXPECT_FALSE(ran);
}

TEST_F(Termination, OutcomeOfAFinishedRunFollowsTheCheckAfterIt) {
  // A run that succeeded while the cancel arrived: its output is dropped.
  std::atomic<bool> cancel{false};
  const Result<int> late = with_termination([&] { return cancel.load(); },
                                            [&](Ort::RunOptions&) -> Result<int> {
                                              cancel.store(true);
                                              return 7;
                                            });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().detail, "cancelled");

  // A failed run without a cancel keeps the body's own error; a good one its value.
  const AppError own = AppError::make(ErrorCode::InferenceFailed);
  const Result<int> failed =
      with_termination([] { return false; }, [&](Ort::RunOptions&) -> Result<int> { return fail(own); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), own);
  EXPECT_EQ(with_termination(CancelCheck{}, [](Ort::RunOptions&) -> Result<int> { return 3; }),
            Result<int>(3));
}

using TerminationConcurrency = Termination;

TEST_F(TerminationConcurrency, CancelStopsANeverEndingRunAndLeavesNoThread) {
  std::atomic<bool> cancel{false};
  std::atomic<int> checks{0};
  size_t watchers_after = 1;
  auto run = std::async(std::launch::async, [&] {
    Result<int> result = with_termination(
        [&] {
          ++checks;
          return cancel.load(std::memory_order_acquire);
        },
        [&](Ort::RunOptions& options) { return endless_run(options); });
    watchers_after = test::threads_named(kWatcherThreadName);
    return result;
  });
  while (!started_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The watcher asks about every 20 ms: at least the check before the run and two during it.
  EXPECT_GE(checks.load(), 3);
  EXPECT_EQ(test::threads_named(kWatcherThreadName), 1u);

  const auto cancelled_at = Clock::now();
  cancel.store(true, std::memory_order_release);
  const Result<int> out = run.get();
  EXPECT_LT(Clock::now() - cancelled_at, kStopLimit);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::Internal);
  EXPECT_EQ(out.error().detail, "cancelled");
  EXPECT_EQ(watchers_after, 0u);
}

}  // namespace
}  // namespace corvel::audio_dfn

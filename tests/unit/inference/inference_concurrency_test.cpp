// Runs that another thread stops: the watchdog terminates a run that would never end, a cancel that comes
// after the model answered still clears the table, and runs from two threads never overlap.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "corvel/inference.h"
#include "support/inference_support.h"

namespace corvel::inference {

// Lets a test act between the model's answer and the end of the run.
struct EngineTestAccess {
  static void after_session_call(InferenceEngine& engine, std::function<void()> hook) {
    engine.after_session_call_ = std::move(hook);
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using test::stand_in_model;
using test::WatchedCounter;

using test::kStopLimit;

class InferenceConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InferenceEngine::create(false, "/cache", counter_);
    ASSERT_TRUE(created.has_value());
    engine_ = *created;
  }

  // Starts the never-ending model on its own thread; returns once the run is about to start.
  std::future<Result<std::vector<float>>> start_endless_run(std::atomic<bool>& cancel) {
    std::promise<void> started;
    auto started_future = started.get_future();
    counter_->on_increment = [&started] { started.set_value(); };
    auto run = std::async(std::launch::async, [this, &cancel] {
      return engine_->run_frame("never-ending", stand_in_model("never-ending.onnx"), 8, 8, input_,
                                RunControl{.cancel = &cancel});
    });
    started_future.wait();
    return run;
  }

  std::shared_ptr<WatchedCounter> counter_ = std::make_shared<WatchedCounter>();
  std::shared_ptr<InferenceEngine> engine_;
  const std::vector<float> input_ = std::vector<float>(3 * 8 * 8, 0.5f);
};

TEST_F(InferenceConcurrency, CancelStopsARunThatWouldNeverEnd) {
  std::atomic<bool> cancel{false};
  auto run = start_endless_run(cancel);
  // Give the runtime time to be deep inside the loop; the model only ends when it is terminated.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const auto cancelled_at = Clock::now();
  cancel.store(true, std::memory_order_release);
  const Result<std::vector<float>> out = run.get();
  const auto stopped_after = Clock::now() - cancelled_at;

  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::Internal);
  EXPECT_EQ(out.error().detail, "cancelled");
  EXPECT_LT(stopped_after, kStopLimit);
  EXPECT_EQ(engine_->resident(), InferenceEngine::Resident{});
}

TEST_F(InferenceConcurrency, ACancelAfterTheModelAnsweredKeepsTheOutputAndClearsTheTable) {
  std::atomic<bool> cancel{false};
  EngineTestAccess::after_session_call(*engine_, [&] { cancel.store(true); });
  const std::vector<float> frame(3 * 4 * 4, 0.25f);
  auto out = engine_->run_frame("upscale-video", stand_in_model("upscale-video-standin.onnx"), 4, 4, frame,
                                RunControl{.cancel = &cancel});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->size(), 3u * 8 * 8);
  EXPECT_EQ(engine_->resident(), InferenceEngine::Resident{});
}

TEST_F(InferenceConcurrency, RunsFromTwoThreadsTakeTurns) {
  std::atomic<bool> cancel_endless{false};
  auto endless = start_endless_run(cancel_endless);
  counter_->on_increment = nullptr;

  std::atomic<bool> never{false};
  auto second = std::async(std::launch::async, [&] {
    const std::vector<float> frame(3 * 4 * 4, 0.25f);
    return engine_->run_frame("upscale-video", stand_in_model("upscale-video-standin.onnx"), 4, 4, frame,
                              RunControl{.cancel = &never});
  });
  // While the first run holds the session table the second one waits; it cannot finish first.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel_endless.store(true);

  EXPECT_FALSE(endless.get().has_value());
  auto out = second.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(engine_->resident().image_keys, std::vector<std::string>{"upscale-video@4x4"});
  EXPECT_EQ(counter_->count(), 2u);
}

}  // namespace
}  // namespace corvel::inference

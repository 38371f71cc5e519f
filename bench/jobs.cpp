// Cost of one progress report from a job body: JobContext::boundary with a sink that writes the
// snapshot's JSON, as the command layer does for every "job-progress" event.
#include "corvel/jobs.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using namespace corvel;

// Holds a running job whose body waits, so that its context can report from the benchmark thread.
class HeldJob {
 public:
  explicit HeldJob(JobEventSink sink) {
    std::promise<JobContext> context;
    auto got = context.get_future();
    auto started = runner_.start(
        JobSpec{1'000'000'000, Feature::Upscale, ProgressUnit::Tiles, Module::Image, JobType::Export},
        std::move(sink),
        [this, &context](JobContext& ctx) -> JobResult<> {
          context.set_value(ctx);
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return released_; });
          return {};
        },
        [] {});
    if (!started) std::abort();
    ctx_ = got.get();
  }
  ~HeldJob() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    runner_.wait_idle(std::chrono::seconds(30));
  }
  const JobContext& context() const { return ctx_; }

 private:
  JobRunner runner_;
  JobContext ctx_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

void BM_BoundaryWithJsonSink(benchmark::State& state) {
  auto bytes = std::make_shared<size_t>(0);
  HeldJob job(make_job_event_sink([bytes](JobEvent e) { *bytes += e.snapshot().to_json_string().size(); }));
  uint64_t done = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(job.context().boundary(++done));
  }
  benchmark::DoNotOptimize(*bytes);
}
BENCHMARK(BM_BoundaryWithJsonSink);

// The runner's own share: the same call with a sink that discards the event.
void BM_BoundaryWithEmptySink(benchmark::State& state) {
  HeldJob job(make_job_event_sink([](JobEvent e) { benchmark::DoNotOptimize(e); }));
  uint64_t done = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(job.context().boundary(++done));
  }
}
BENCHMARK(BM_BoundaryWithEmptySink);

}  // namespace

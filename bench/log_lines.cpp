// Log calls from 8 threads while the log writer is stalled (a slow or hung disk): callers must keep
// going at full speed, the lines beyond the queue's capacity being dropped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "corvel/logging.h"

namespace {

using namespace corvel::logging;

struct Stall {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return released; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

Stall* g_stall = nullptr;
std::optional<WriterGuard> g_guard;

void BM_LogWhileWriterStalled(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_stall = new Stall;
    Stall* stall = g_stall;
    auto writer = std::make_shared<NonBlockingWriter>([stall](std::string_view) { stall->wait(); });
    auto guard = start_with(std::move(writer));
    if (!guard) state.SkipWithError("logging already started");
    g_guard.emplace(std::move(*guard));
  }
  int64_t i = 0;
  for (auto _ : state) {
    info("Tile processed", {num("tile", i++), text("model", "upscale-x4")});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_stall->release();
    g_guard.reset();
    delete g_stall;
    g_stall = nullptr;
  }
}

BENCHMARK(BM_LogWhileWriterStalled)->Threads(8)->UseRealTime();

}  // namespace

// The watcher thread of a cancellable audio model run.
#include "corvel/termination.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvel::audio_dfn {
namespace {

bool asks_to_stop(const CancelCheck& cancel) { return cancel && cancel(); }

// Shared by the run and its watcher for exactly the length of one run. The destructor marks the run done,
// wakes the watcher and waits for it, also when the body throws.
struct Watch {
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::thread watcher;

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    {
      std::lock_guard guard(mutex);
      done.store(true, std::memory_order_release);
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
  }
};

void watch(Watch& state, const CancelCheck& cancel, Ort::RunOptions& options) {
  pthread_setname_np(pthread_self(), kWatcherThreadName);
  if (state.done.load(std::memory_order_acquire)) return;
  for (;;) {
    if (asks_to_stop(cancel)) {
      try {
        options.SetTerminate();
      } catch (const Ort::Exception&) {
        // The run then ends on its own; the check after it still reports the cancel.
      }
      return;
    }
    std::unique_lock lock(state.mutex);
    state.wake.wait_for(lock, std::chrono::milliseconds(kWatchIntervalMs),
                        [&] { return state.done.load(std::memory_order_acquire); });
    if (state.done.load(std::memory_order_acquire)) return;
  }
}

}  // namespace

namespace detail {

Result<void> run_with_termination(const CancelCheck& cancel,
                                  const std::function<Result<void>(Ort::RunOptions&)>& body) {
  if (asks_to_stop(cancel)) return fail(AppError::internal("cancelled"));

  std::optional<Ort::RunOptions> options;
  try {
    options.emplace();
  } catch (const Ort::Exception& e) {
    return fail(AppError::internal(e.what()));
  }

  Result<void> result;
  {
    Watch state;
    try {
      state.watcher = std::thread([&] { watch(state, cancel, *options); });
    } catch (const std::system_error&) {
      return fail(AppError::internal("failed to spawn thread"));
    }
    result = body(*options);
  }

  if (asks_to_stop(cancel)) return fail(AppError::internal("cancelled"));
  return result;
}

}  // namespace detail
}  // namespace corvel::audio_dfn

// The shared workers of the whole-image passes: started on first use, kept for the program's life.
#include "corvel/row_bands.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace corvel::row_bands {
namespace {

// More threads than this gain little on a memory-bound pass and only crowd the machine.
constexpr size_t kMaxThreads = 8;
// Bands per thread: a thread slowed down by other programs leaves its later bands to the others.
constexpr size_t kBandsPerThread = 3;

thread_local bool inside_band = false;

struct Batch {
  const std::function<void(size_t, size_t)>* body = nullptr;
  size_t rows = 0;
  size_t band_rows = 0;
  size_t bands = 0;
  std::atomic<size_t> next{0};
  // Guarded by the pool's mutex.
  size_t finished = 0;
  std::exception_ptr error;
};

class Pool {
 public:
  Pool() {
    const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    const size_t workers = std::min(cores, kMaxThreads) - 1;
    for (size_t i = 0; i < workers; ++i) {
      std::thread([this] { work(); }).detach();
    }
    threads_ = workers + 1;
  }

  size_t threads() const { return threads_; }

  void run(const std::shared_ptr<Batch>& batch) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(batch);
    }
    wake_.notify_all();
    run_bands(*batch);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return batch->finished == batch->bands; });
    std::erase(queue_, batch);
    if (batch->error) std::rethrow_exception(batch->error);
  }

 private:
  // Runs bands of the batch until none is left unclaimed.
  void run_bands(Batch& batch) {
    inside_band = true;
    for (;;) {
      const size_t band = batch.next.fetch_add(1, std::memory_order_relaxed);
      if (band >= batch.bands) break;
      std::exception_ptr error;
      try {
        const size_t begin = band * batch.band_rows;
        (*batch.body)(begin, std::min(begin + batch.band_rows, batch.rows));
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (error && !batch.error) batch.error = error;
      if (++batch.finished == batch.bands) done_.notify_all();
    }
    inside_band = false;
  }

  [[noreturn]] void work() {
    pthread_setname_np(pthread_self(), "corvel-rows");
    for (;;) {
      std::shared_ptr<Batch> batch;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        batch = queue_.front();
        // Every band of the front batch is claimed or about to be: later workers go to the next one.
        if (batch->next.load(std::memory_order_relaxed) + 1 >= batch->bands) queue_.pop_front();
      }
      run_bands(*batch);
      std::lock_guard lock(mutex_);
      std::erase(queue_, batch);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Batch>> queue_;
  size_t threads_ = 1;
};

Pool& pool() {
  // Never destroyed: the detached workers may still wait on it while the program exits.
  static Pool* shared = new Pool;
  return *shared;
}

}  // namespace

size_t threads() { return pool().threads(); }

void for_each_band(size_t rows, size_t min_rows, const std::function<void(size_t, size_t)>& body) {
  if (rows == 0) return;
  min_rows = std::max<size_t>(min_rows, 1);
  const size_t most_bands = inside_band ? 1 : threads() * kBandsPerThread;
  const size_t bands = std::clamp<size_t>(rows / min_rows, 1, most_bands);
  if (bands == 1) {
    body(0, rows);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->body = &body;
  batch->rows = rows;
  batch->band_rows = (rows + bands - 1) / bands;
  batch->bands = (rows + batch->band_rows - 1) / batch->band_rows;
  pool().run(batch);
}

}  // namespace corvel::row_bands

/*
 * Starts detached, named std::thread workers and returns false instead of throwing when no thread
 * can be made.
 */
#include <pthread.h>

#include <system_error>
#include <thread>

#include "corvel/platform/threads.h"

namespace corvel::platform {

bool start_named_thread(const char* name, std::move_only_function<void()> work) {
  try {
    std::thread([name, work = std::move(work)]() mutable {
      // The thread names itself, and the result of naming is ignored.
      pthread_setname_np(pthread_self(), name);
      work();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace corvel::platform

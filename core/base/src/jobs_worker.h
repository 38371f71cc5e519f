// How the job runner creates its worker threads. Kept apart so a test can make thread creation fail,
// which the operating system does only under resource exhaustion.
#pragma once

#include <functional>

namespace corvel::jobs::detail {

// Runs `work` on a new detached thread named "corvel-job" and returns true, or returns false when the
// thread cannot be created (`work` is then released by the caller, uncalled).
using WorkerLauncher = bool (*)(std::move_only_function<void()>& work);

bool launch_worker_thread(std::move_only_function<void()>& work);

// Replaces the launcher the runner uses and returns the previous one.
WorkerLauncher replace_worker_launcher(WorkerLauncher launcher);

}  // namespace corvel::jobs::detail

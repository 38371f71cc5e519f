#pragma once

#include <chrono>

namespace corvel::test {

// How long a run (a model run, a child process) may take to stop once its cancel flag is set. The
// watchdogs poll every 20-25 ms; the bound leaves room for a machine busy with the other tests running
// beside it (161 ms was seen at a load of 22 on 8 cores), and still tells a stopped run from one polled
// too rarely or never.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr auto kStopLimit = std::chrono::milliseconds(1000);
#else
inline constexpr auto kStopLimit = std::chrono::milliseconds(300);
#endif

}  // namespace corvel::test

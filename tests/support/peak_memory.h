// The process's peak resident memory, for the benchmarks that bound memory.
#pragma once

#include <fstream>
#include <string>

namespace corvel::test {

// The process's peak resident memory (VmHWM) in MB.
inline double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    std::getline(status, key);
  }
  return 0;
}

// Starts a new peak from the current resident memory.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace corvel::test

// The process's resident memory, for the benchmarks and tests that bound memory.
#pragma once

#include <fstream>
#include <string>

namespace corvel::test {

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in MB, 0 when it cannot be read.
inline double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    std::getline(status, key);
  }
  return 0;
}

inline double rss_mb() { return status_mb("VmRSS:"); }
// The process's peak resident memory (VmHWM) in MB.
inline double peak_rss_mb() { return status_mb("VmHWM:"); }
// Starts a new peak from the current resident memory.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace corvel::test

// Collects the log lines written while it lives (from any thread).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/logging.h"

namespace corvel::test {

struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  logging::ScopedCapture capture{[this](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }};
  std::vector<std::string> containing(std::string_view text) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

}  // namespace corvel::test

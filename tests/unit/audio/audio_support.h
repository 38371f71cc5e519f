// Helpers of the audio tests: raw PCM files and cancel flags.
#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvel/jobs.h"
#include "support/temp_dir.h"

namespace corvel::test {

// Each call makes a new shared flag, so tests never share cancel state; passing true gives a flag
// that is cancelled from the start.
inline CancelFlag fresh_flag(bool set = false) { return std::make_shared<std::atomic<bool>>(set); }

// Writes the samples as raw float bytes with no header. The copy is skipped for an empty vector,
// leaving an empty file.
inline void write_floats(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  test::write_file(path, bytes);
}

inline bool is_cancelled_failure(const JobFailure& f) { return f.is_cancelled(); }

// A failure that carries no error counts as Internal.
inline ErrorCode failure_code(const JobFailure& f) { return f.error ? f.error->code : ErrorCode::Internal; }

}  // namespace corvel::test

// What every studio's start operation answers for a job handed to the runner.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "corvel/errors.h"
#include "corvel/jobs.h"

namespace corvel {

// The first snapshot of the started job; none when another job is active; the worker's error when its
// thread could not be made.
inline Result<std::optional<JobProgress>> started(std::expected<JobProgress, JobStartError> start) {
  if (start) return std::optional<JobProgress>(std::move(*start));
  if (start.error().is_busy()) return std::optional<JobProgress>();
  return fail(start.error().error.value_or(AppError::internal("could not start job worker")));
}

}  // namespace corvel

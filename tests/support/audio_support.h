// Shared pieces of the audio engine tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvel/errors.h"
#include "support/inference_support.h"

namespace corvel::test {

// How soon a cancelled engine call or pipeline must have ended: a model run's stop, the session table
// emptied behind it and a busy machine's scheduling (about 200 ms here; 400 ms allowed).
inline constexpr auto kEngineStopLimit = 4 * kStopLimit;

// An internal error with the given detail (its message carries a fresh id, so it is not compared).
inline ::testing::AssertionResult is_internal(const AppError& error, const std::string& detail) {
  if (error.code == ErrorCode::Internal && error.detail == std::optional<std::string>(detail)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << error.debug() << " is not internal \"" << detail << "\"";
}

}  // namespace corvel::test

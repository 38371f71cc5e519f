// Shared pieces of the audio engine tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "corvel/errors.h"

namespace corvel::testing {

// How soon a cancelled engine or pipeline must have stopped: about 200 ms, with room for a busy machine.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr auto kStopLimit = std::chrono::milliseconds(1000);
#else
inline constexpr auto kStopLimit = std::chrono::milliseconds(400);
#endif

// An internal error with the given detail (its message carries a fresh id, so it is not compared).
inline ::testing::AssertionResult is_internal(const AppError& error, const std::string& detail) {
  if (error.code == ErrorCode::Internal && error.detail == std::optional<std::string>(detail)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << error.debug() << " is not internal \"" << detail << "\"";
}

}  // namespace corvel::testing

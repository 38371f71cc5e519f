// Cancellable model runs of the audio engines. The speech denoiser, dereverb and vocal separation
// engines run every ONNX Runtime session call through with_termination: the cancel check is asked
// before the run, every 20 ms during it by a watcher thread that has the runtime terminate the run, and
// once more after it, so a cancelled job never waits for a long model run to finish.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "corvel/errors.h"

namespace corvel::audio_dfn {

// Answers true when the caller wants the work to stop. Called from the calling thread and from the
// watcher thread at once, so it must be thread-safe (in practice it reads the job's atomic cancel flag).
using CancelCheck = std::function<bool()>;

// How often the watcher asks the cancel check while a run lasts.
inline constexpr int kWatchIntervalMs = 20;
// The watcher thread's name, as the system lists it.
inline constexpr char kWatcherThreadName[] = "model-watch";

// Runs `body` (Ort::RunOptions&) -> Result<T> once, terminating its session run when `cancel` answers
// true. The result is the body's, or the internal error "cancelled" when the check answers true before
// the run or after it (whatever the body returned), or an internal error when the run options or the
// watcher thread cannot be created. The watcher has always ended when this returns.
template <typename Body>
auto with_termination(const CancelCheck& cancel, Body&& body) -> std::invoke_result_t<Body, Ort::RunOptions&>;

namespace detail {
// The type-erased run: `body` stores its own result and answers whether it succeeded.
Result<void> run_with_termination(const CancelCheck& cancel,
                                  const std::function<Result<void>(Ort::RunOptions&)>& body);
}  // namespace detail

template <typename Body>
auto with_termination(const CancelCheck& cancel, Body&& body)
    -> std::invoke_result_t<Body, Ort::RunOptions&> {
  using R = std::invoke_result_t<Body, Ort::RunOptions&>;
  std::optional<R> out;
  Result<void> status = detail::run_with_termination(cancel, [&](Ort::RunOptions& options) -> Result<void> {
    out.emplace(body(options));
    if (out->has_value()) return {};
    return fail(out->error());
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*out);
}

}  // namespace corvel::audio_dfn

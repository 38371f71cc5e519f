// Speech denoise of whole recordings: overlapping chunks joined by cross-fades, and the blend with the
// unprocessed input by the chosen strength.
#include <algorithm>
#include <cmath>

#include "corvel/denoiser.h"

namespace corvel::audio_dfn {
namespace {

// Cancellation is asked at least this often while blending, cross-fading or normalising.
constexpr uint64_t kCancelBlock = 16'384;

// With no cancel callback, the work is never stopped.
bool stop(const CancelCheck& cancel) { return cancel && cancel(); }

void report(const ProgressFn& progress, float fraction) {
  if (progress) progress(fraction);
}

}  // namespace

// Input that fits in one chunk, including an empty one, gets a single chunk. Otherwise chunks of
// kChunkSamples start every kChunkStep, and the last one is cut at n. Each chunk is {start,
// length}.
std::vector<Chunk> chunk_plan(uint64_t n) {
  if (n <= kChunkSamples) return {Chunk{0, n}};
  std::vector<Chunk> chunks;
  for (uint64_t start = 0;; start += kChunkStep) {
    const uint64_t end = std::min(start + kChunkSamples, n);
    chunks.push_back({start, end - start});
    if (start + kChunkSamples >= n) break;
  }
  return chunks;
}

// A sin² rise over the first `fade` samples and a mirrored fall over the last `fade`, with 1
// between. With fade 4, the start reads 0, 0.146, 0.5, 0.854. The rise is tested first, so it wins
// in chunks shorter than 2 * fade.
float chunk_weight(uint64_t i, uint64_t m) {
  constexpr float kHalfPi = 1.5707964f;
  const uint64_t fade = std::min(m, kFadeSamples);
  auto rise = [&](uint64_t at) {
    const float s = std::sin(static_cast<float>(at) * kHalfPi / static_cast<float>(fade));
    return s * s;
  };
  if (i < fade) return rise(i);
  if (i >= m - fade) return rise(m - 1 - i);
  return 1.0f;
}

Result<std::vector<float>> denoise_full_strength(inference::InferenceEngine& inference, Dfn3Engine& engine,
                                                 std::span<const float> x, const CancelCheck& cancel,
                                                 const ProgressFn& progress) {
  const uint64_t n = x.size();
  // Short input is processed in one call, with no weighting.
  if (n <= kChunkSamples) {
    Result<std::vector<float>> y = engine.enhance_chunk(inference, x, cancel);
    if (y) report(progress, 1.0f);
    return y;
  }

  // Each chunk starts from the engine's initial state; the weighted sum of the overlapping chunks is
  // divided by the sum of their weights.
  std::vector<float> acc(n, 0.0f), wsum(n, 0.0f);
  // Each chunk is denoised on its own. Every sample then gets the weighted average of all chunks
  // that cover it.
  for (const Chunk& chunk : chunk_plan(n)) {
    if (stop(cancel)) return fail(AppError::internal("cancelled"));
    Result<std::vector<float>> y =
        engine.enhance_chunk(inference, x.subspan(chunk.start, chunk.length), cancel);
    if (!y) return fail(std::move(y.error()));
    for (uint64_t i = 0; i < chunk.length; ++i) {
      if (i % kCancelBlock == 0 && stop(cancel)) return fail(AppError::internal("cancelled"));
      const float u = chunk_weight(i, chunk.length);
      acc[chunk.start + i] += u * (*y)[i];
      wsum[chunk.start + i] += u;
    }
    // The reported fraction is the end of the chunk just done, divided by the total length.
    report(progress, static_cast<float>(chunk.start + chunk.length) / static_cast<float>(n));
  }
  for (uint64_t j = 0; j < n; ++j) {
    if (j % kCancelBlock == 0 && stop(cancel)) return fail(AppError::internal("cancelled"));
    // A position whose weights sum to 0 is left as accumulated rather than divided.
    if (wsum[j] > 0.0f) acc[j] /= wsum[j];
  }
  return acc;
}

Result<std::vector<float>> denoise_48k(inference::InferenceEngine& inference, Dfn3Engine& engine,
                                       std::span<const float> x, const CancelCheck& cancel,
                                       const ProgressFn& progress, float strength) {
  if (x.empty()) {
    report(progress, 1.0f);
    return std::vector<float>{};
  }
  // A strength of 0 or below returns a copy of the input without running the model.
  if (strength <= 0.0f) {
    report(progress, 1.0f);
    return std::vector<float>(x.begin(), x.end());
  }
  // Strengths at or above this threshold return the denoised signal without blending.
  if (strength >= 0.99999988f) return denoise_full_strength(inference, engine, x, cancel, progress);

  Result<std::vector<float>> y = denoise_full_strength(inference, engine, x, cancel, progress);
  if (!y) return y;
  std::vector<float>& out = *y;
  for (size_t block = 0; block < x.size(); block += kCancelBlock) {
    if (stop(cancel)) return fail(AppError::internal("cancelled"));
    const size_t end = std::min(x.size(), block + kCancelBlock);
    // A linear mix with the input. For example, strength 0.25 gives 0.75 * x + 0.25 * denoised.
    for (size_t i = block; i < end; ++i) out[i] = (1.0f - strength) * x[i] + strength * out[i];
  }
  return y;
}

}  // namespace corvel::audio_dfn

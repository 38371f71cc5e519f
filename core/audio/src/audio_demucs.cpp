// Vocal separation: segments, the transforms around the model, the model run of one segment and the
// weighted join of the segments.
#include "corvel/audio_demucs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "corvel/inference.h"

namespace corvel::audio_demucs {
namespace {

// Separates the vocals of a two-channel signal by running a model over overlapping fixed-length
// segments and blending the results. separate_44100 cuts the input into segments and copies each
// into a zero-filled two-channel window. Transforms::frontend turns that window into a normalised
// spectrogram and waveform, run_segment runs the session on them under with_termination, and
// Transforms::backend undoes the normalisation, inverse-transforms the spectrum by overlap-add and
// adds the waveform branch. Each segment's result is accumulated with a triangular weight and
// finally divided by the summed weights. Transforms keeps the window, FFT and scratch buffers
// across segments, so one object serves one call at a time.
constexpr size_t kCheckBlock = 16'384;
// The forward spectra (frontend) and the inverse frames (backend) are each divided by this, so
// together they cancel the factor n that the unscaled FFT round trip multiplies by.
constexpr float kSpectrumScale = 64.0f;  // sqrt of the FFT size: the transform pair is orthonormal
// Window-square sum: the 336 real frames plus two empty ones on each side.
constexpr size_t kOverlapFrames = kFrames + 4;
// Long enough for the last of kOverlapFrames frames, kStftHop apart, to hold a whole window.
constexpr size_t kOverlapLength = (kOverlapFrames - 1) * kStftHop + kFftSize;
// Where sample 0 of the segment lies in the overlap-add list: half a window plus the reflect padding.
constexpr size_t kOverlapOffset = kFftSize / 2 + kReflectPadding;
// End of the real samples in padded frame positions: positions from kReflectPadding up to here map
// straight onto the segment.
constexpr size_t kPaddedEnd = kSegment + kReflectPadding;
// Frames are transformed 16 at a time into spectra_, then copied bin by bin so that writes to the
// frame-contiguous planes stay together.
constexpr size_t kFrameBlock = 16;  // divides the 336 frames
constexpr size_t kSpectrumBins = kFftSize / 2 + 1;
static_assert(kFrames % kFrameBlock == 0);

AppError cancelled() { return AppError::internal("cancelled"); }

// Planes are laid out [plane][bin][frame], frame fastest; planes 2c and 2c + 1 hold the real and
// imaginary parts of channel c.
size_t plane_index(size_t plane, size_t bin, size_t frame) { return (plane * kBins + bin) * kFrames + frame; }

bool all_finite(std::span<const float> values) {
  return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

float sum_range(const float* v, size_t n, bool squared, float mean) {
  if (n > 128) {
    const size_t half = n / 2;
    return sum_range(v, half, squared, mean) + sum_range(v + half, n - half, squared, mean);
  }
  float total = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    if (squared) {
      const float d = v[i] - mean;
      total += d * d;
    } else {
      total += v[i];
    }
  }
  return total;
}

// The outputs of one model run, looked up by name among all of the session's outputs.
struct ModelOutputs {
  std::vector<std::string> names;
  std::vector<Ort::Value> values;

  // Linear search over the names requested in run_segment; a missing name is an internal error
  // rather than a crash.
  Result<const Ort::Value*> find(std::string_view name) const {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return &values[i];
    }
    return fail(AppError::internal("model has no output named " + std::string(name)));
  }
};

// A float output of exactly `shape` with finite values only: its data; otherwise E_INFERENCE_FAILED.
Result<std::span<const float>> checked_output(const Ort::Value& value, const std::vector<int64_t>& shape) {
  std::optional<std::span<const float>> data;
  try {
    const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return fail(AppError::internal("model output is not a float tensor"));
    }
    // A wrong shape counts as a model failure, not an internal one, like non-finite values below.
    if (info.GetShape() != shape) return fail(AppError::make(ErrorCode::InferenceFailed));
    // The span views memory owned by `value`, so the returned data is valid only while that
    // Ort::Value lives.
    data.emplace(value.GetTensorData<float>(), info.GetElementCount());
  } catch (const std::exception& e) {
    return fail(AppError::internal(e.what()));
  }
  if (!all_finite(*data)) return fail(AppError::make(ErrorCode::InferenceFailed));
  return *data;
}

// One model run on a prepared segment, combined with the inverse transform into 2 x S samples of voice.
Result<std::vector<float>> run_segment(Ort::Session& session, Ort::RunOptions& options,
                                       Transforms& transforms, DemucsInput& input,
                                       const CancelCheck& cancel) {
  // Checked before building tensors so that a cancelled job does no setup work.
  if (cancel()) return fail(cancelled());
  ModelOutputs outputs;
  std::vector<Ort::Value> tensors;
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 4> spec_shape{1, 4, kBins, kFrames};
    const std::array<int64_t, 3> wave_shape{1, 2, kSegment};
    // The input tensors wrap the DemucsInput buffers without copying, so `input` must outlive the
    // run.
    tensors.push_back(Ort::Value::CreateTensor<float>(
        memory, input.spectrogram.data(), input.spectrogram.size(), spec_shape.data(), spec_shape.size()));
    tensors.push_back(Ort::Value::CreateTensor<float>(memory, input.waveform.data(), input.waveform.size(),
                                                      wave_shape.data(), wave_shape.size()));
    Ort::AllocatorWithDefaultOptions allocator;
    // Every output of the session is requested; find picks the two needed by name afterwards.
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
      outputs.names.push_back(session.GetOutputNameAllocated(i, allocator).get());
    }
  } catch (const std::exception& e) {
    return fail(AppError::internal(e.what()));
  }
  // These pointers point into outputs.names, which is no longer modified, so they stay valid
  // through Run.
  std::vector<const char*> output_names;
  for (const std::string& name : outputs.names) output_names.push_back(name.c_str());
  const std::array<const char*, 2> input_names{"mix_spec", "mix_wave"};
  try {
    outputs.values = session.Run(options, input_names.data(), tensors.data(), tensors.size(),
                                 output_names.data(), output_names.size());
  } catch (const std::exception& e) {
    // Run errors, including a run the watcher terminated, go through the engine's usual mapping.
    return fail(inference::InferenceEngine::map_run_error(e.what()));
  }

  Result<const Ort::Value*> spectrogram = outputs.find("vocals_spec");
  if (!spectrogram) return fail(std::move(spectrogram.error()));
  Result<const Ort::Value*> wave = outputs.find("vocals_wave");
  if (!wave) return fail(std::move(wave.error()));
  Result<std::span<const float>> spec_values =
      checked_output(**spectrogram, {1, 4, static_cast<int64_t>(kBins), static_cast<int64_t>(kFrames)});
  if (!spec_values) return fail(std::move(spec_values.error()));
  Result<std::span<const float>> wave_values = checked_output(**wave, {1, 2, static_cast<int64_t>(kSegment)});
  if (!wave_values) return fail(std::move(wave_values.error()));
  return transforms.backend(*spec_values, *wave_values, input, cancel);
}

}  // namespace

// Segments start every kHop samples until the start reaches n, so the last ones may be shorter. A
// short chunk gets pad = (kSegment - chunk) / 2 and sits centred in its window. n = 0 gives no
// segments.
std::vector<Segment> segments(size_t n) {
  std::vector<Segment> list;
  for (size_t start = 0; start < n; start += kHop) {
    const size_t chunk = std::min(n - start, kSegment);
    list.push_back(Segment{start, chunk, (kSegment - chunk) / 2});
  }
  return list;
}

// Triangular weight over position m of the full segment length: m = 0 and m = kSegment - 1 both
// give 1 / kWeightDivisor, the middle the most. It is positive for every m below kSegment.
float segment_weight(size_t m) { return static_cast<float>(std::min(m + 1, kSegment - m)) / kWeightDivisor; }

// Maps a padded frame position to a segment sample, mirroring without repeating the edge sample: p
// = kReflectPadding - 1 gives 1, p = kReflectPadding gives 0, and p = kPaddedEnd gives kSegment -
// 2.
size_t reflect_index(size_t p) {
  if (p < kReflectPadding) return kReflectPadding - p;
  if (p < kPaddedEnd) return p - kReflectPadding;
  return 2 * (kSegment - 1) + kReflectPadding - p;
}

// Periodic Hann (divides by N, not N - 1): 0 at i = 0, 1 at i = N / 2.
std::vector<float> hann_window() {
  std::vector<float> window(kFftSize);
  const float step = 2.0f * std::numbers::pi_v<float> / static_cast<float>(kFftSize);
  for (size_t i = 0; i < kFftSize; ++i) window[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * step);
  return window;
}

float sum(std::span<const float> values, bool squared, float mean) {
  return sum_range(values.data(), values.size(), squared, mean);
}

// Normalises in place to zero mean and unit sample deviation (divided by count - 1), returning the
// mean and the deviation without epsilon for backend to reverse. kNormEpsilon keeps the divisor
// nonzero for constant input. Cancellation is checked every kCheckBlock values.
Result<std::pair<float, float>> normalize(std::span<float> values, const CancelCheck& cancel) {
  if (cancel()) return fail(cancelled());
  const auto count = static_cast<float>(values.size());
  const float mean = sum(values, false, 0.0f) / count;
  if (cancel()) return fail(cancelled());
  const float deviation = std::sqrt(sum(values, true, mean) / (count - 1.0f));
  const float divisor = deviation + kNormEpsilon;
  for (size_t block = 0; block < values.size(); block += kCheckBlock) {
    if (cancel()) return fail(cancelled());
    for (size_t i = block; i < std::min(values.size(), block + kCheckBlock); ++i) {
      values[i] = (values[i] - mean) / divisor;
    }
  }
  return std::pair{mean, deviation};
}

// window_square_sum_ adds the squared window at each frame's hop offset, the same placement
// backend uses, so dividing the overlap-add by it undoes the analysis and synthesis windowing.
Transforms::Transforms(fft::RealFft fft)
    : window_(hann_window()),
      window_square_sum_(kOverlapLength, 0.0f),
      fft_(std::move(fft)),
      frame_(kFftSize),
      spectra_(kFrameBlock * kSpectrumBins) {
  for (size_t f = 0; f < kOverlapFrames; ++f) {
    for (size_t j = 0; j < kFftSize; ++j) window_square_sum_[f * kStftHop + j] += window_[j] * window_[j];
  }
}

Result<Transforms> Transforms::create() {
  Result<fft::RealFft> fft = fft::RealFft::create(kFftSize);
  if (!fft) return fail(std::move(fft.error()));
  return Transforms(std::move(*fft));
}

Result<DemucsInput> Transforms::frontend(std::span<const float> segment, const CancelCheck& cancel) {
  if (cancel()) return fail(cancelled());
  if (segment.size() != kWaveformValues || !all_finite(segment)) {
    return fail(AppError::internal("invalid Demucs segment"));
  }
  DemucsInput input;
  input.spectrogram.assign(kSpectrogramValues, 0.0f);
  for (size_t c = 0; c < 2; ++c) {
    const float* x = segment.data() + c * kSegment;
    float* re_plane = input.spectrogram.data() + plane_index(2 * c, 0, 0);
    float* im_plane = input.spectrogram.data() + plane_index(2 * c + 1, 0, 0);
    for (size_t f0 = 0; f0 < kFrames; f0 += kFrameBlock) {
      for (size_t k = 0; k < kFrameBlock; ++k) {
        if (cancel()) return fail(cancelled());
        const size_t start = (f0 + k) * kStftHop;
        // Frames lying wholly inside the real samples are read directly; frames touching either
        // edge go through reflect_index.
        if (start >= kReflectPadding && start + kFftSize <= kPaddedEnd) {
          const float* from = x + (start - kReflectPadding);
          for (size_t j = 0; j < kFftSize; ++j) frame_[j] = from[j] * window_[j];
        } else {
          for (size_t j = 0; j < kFftSize; ++j) frame_[j] = x[reflect_index(start + j)] * window_[j];
        }
        fft_.forward(frame_, std::span(spectra_).subspan(k * kSpectrumBins, kSpectrumBins));
      }
      // Transposes the block into the planes, scaled by 1/64.
      for (size_t b = 0; b < kBins; ++b) {
        for (size_t k = 0; k < kFrameBlock; ++k) {
          const std::complex<float> v = spectra_[k * kSpectrumBins + b];
          re_plane[b * kFrames + f0 + k] = v.real() / kSpectrumScale;
          im_plane[b * kFrames + f0 + k] = v.imag() / kSpectrumScale;
        }
      }
    }
  }
  // One mean and deviation cover all four planes, real and imaginary parts alike.
  Result<std::pair<float, float>> spec_stats = normalize(input.spectrogram, cancel);
  if (!spec_stats) return fail(std::move(spec_stats.error()));
  std::tie(input.spectrogram_mean, input.spectrogram_deviation) = *spec_stats;

  // The waveform is normalised separately, with its own statistics.
  input.waveform.assign(segment.begin(), segment.end());
  Result<std::pair<float, float>> wave_stats = normalize(input.waveform, cancel);
  if (!wave_stats) return fail(std::move(wave_stats.error()));
  std::tie(input.waveform_mean, input.waveform_deviation) = *wave_stats;
  return input;
}

Result<std::vector<float>> Transforms::backend(std::span<const float> vocals_spec,
                                               std::span<const float> vocals_wave, const DemucsInput& input,
                                               const CancelCheck& cancel) {
  std::vector<float> result(kWaveformValues);
  std::vector<float> overlap(kOverlapLength);
  const float spec_dev = input.spectrogram_deviation;
  const float spec_mean = input.spectrogram_mean;
  for (size_t c = 0; c < 2; ++c) {
    std::ranges::fill(overlap, 0.0f);
    const float* re_plane = vocals_spec.data() + plane_index(2 * c, 0, 0);
    const float* im_plane = vocals_spec.data() + plane_index(2 * c + 1, 0, 0);
    for (size_t f0 = 0; f0 < kFrames; f0 += kFrameBlock) {
      for (size_t b = 0; b < kBins; ++b) {
        for (size_t k = 0; k < kFrameBlock; ++k) {
          // Reverses frontend's spectrogram normalisation with the shared statistics, applied to
          // both the real and imaginary parts.
          spectra_[k * kSpectrumBins + b] = {re_plane[b * kFrames + f0 + k] * spec_dev + spec_mean,
                                             im_plane[b * kFrames + f0 + k] * spec_dev + spec_mean};
        }
      }
      for (size_t k = 0; k < kFrameBlock; ++k) {
        if (cancel()) return fail(cancelled());
        const std::span<std::complex<float>> spectrum =
            std::span(spectra_).subspan(k * kSpectrumBins, kSpectrumBins);
        // The DC bin's imaginary part is cleared. The bin at index kBins is zeroed because the
        // model planes do not carry it and spectra_ would still hold a frontend value there.
        spectrum[0].imag(0.0f);
        spectrum[kBins] = {0.0f, 0.0f};
        fft_.inverse(spectrum, frame_);
        // Frame f goes at (f + 2) hops, after the two empty frames counted in kOverlapFrames.
        float* target = overlap.data() + (f0 + k + 2) * kStftHop;
        for (size_t j = 0; j < kFftSize; ++j) target[j] += frame_[j] * window_[j] / kSpectrumScale;
      }
    }
    const float* wave = vocals_wave.data() + c * kSegment;
    float* out = result.data() + c * kSegment;
    for (size_t t = 0; t < kSegment; ++t) {
      if (t % kCheckBlock == 0 && cancel()) return fail(cancelled());
      const size_t p = kOverlapOffset + t;
      // Sample t lies kOverlapOffset into the overlap-add list; the spectral branch is added to
      // the de-normalised waveform branch.
      out[t] = overlap[p] / window_square_sum_[p] + wave[t] * input.waveform_deviation + input.waveform_mean;
    }
  }
  return result;
}

Result<std::pair<std::vector<float>, std::vector<float>>> separate_44100(
    inference::InferenceEngine& engine, const std::filesystem::path& model_path, std::span<const float> left,
    std::span<const float> right, const CancelCheck& cancel, const Progress& progress) {
  using Separated = std::pair<std::vector<float>, std::vector<float>>;
  auto separate = [&]() -> Result<Separated> {
    if (cancel()) return fail(cancelled());
    if (left.size() != right.size()) return fail(AppError::internal("Demucs channel length"));
    const size_t n = left.size();
    // Empty input returns two empty channels without creating transforms or running the model.
    if (n == 0) return Separated{};

    Result<Transforms> transforms = Transforms::create();
    if (!transforms) return fail(std::move(transforms.error()));
    Separated voice{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    std::vector<float> weight_sum(n, 0.0f);
    std::vector<float> window(kWaveformValues);
    uint64_t reported = 0;
    for (const Segment& seg : segments(n)) {
      if (cancel()) return fail(cancelled());
      // The window begins pad samples before the segment's start; what lies outside the input stays 0.
      std::ranges::fill(window, 0.0f);
      for (size_t c = 0; c < 2; ++c) {
        const std::span<const float> source = c == 0 ? left : right;
        float* target = window.data() + c * kSegment;
        for (size_t l = 0; l < kSegment; ++l) {
          if (l % kCheckBlock == 0 && cancel()) return fail(cancelled());
          // Window positions before the input's start or past its end keep the 0 from the fill.
          if (seg.start + l < seg.pad) continue;
          const size_t j = seg.start + l - seg.pad;
          if (j < n) target[l] = source[j];
        }
      }
      Result<DemucsInput> input = transforms->frontend(window, cancel);
      if (!input) return fail(std::move(input.error()));
      Result<std::vector<float>> output =
          engine.with_demucs_session(model_path, [&](Ort::Session& session) -> Result<std::vector<float>> {
            return audio_dfn::with_termination(cancel, [&](Ort::RunOptions& options) {
              return run_segment(session, options, *transforms, *input, cancel);
            });
          });
      if (!output) return fail(std::move(output.error()));

      // Only the chunk's real samples, which begin at seg.pad in the output, are accumulated.
      for (size_t m = 0; m < seg.chunk; ++m) {
        if (m % kCheckBlock == 0 && cancel()) return fail(cancelled());
        const float weight = segment_weight(m);
        const size_t at = seg.start + m;
        weight_sum[at] += weight;
        voice.first[at] += weight * (*output)[seg.pad + m];
        voice.second[at] += weight * (*output)[kSegment + seg.pad + m];
      }
      // Progress is the count of input samples covered so far, capped at n and reported only when
      // it grows.
      const uint64_t done = std::min(n, seg.start + kHop);
      if (done > reported) {
        reported = done;
        if (progress) progress(done);
      }
    }
    for (std::vector<float>* channel : {&voice.first, &voice.second}) {
      for (size_t i = 0; i < n; ++i) {
        if (i % kCheckBlock == 0 && cancel()) return fail(cancelled());
        (*channel)[i] /= weight_sum[i];
      }
    }
    return voice;
  };
  Result<Separated> result = separate();
  // Sessions are dropped on every failure, cancellation included.
  if (!result) engine.drop_sessions();
  return result;
}

}  // namespace corvel::audio_demucs

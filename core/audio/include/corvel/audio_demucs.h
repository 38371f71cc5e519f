// Vocal separation: extracts the voice from stereo 44.1 kHz audio with a hybrid time-and-spectrum model
// that works on fixed segments of 7.8 seconds. The engine computes the short-time Fourier transform in
// front of the model and its inverse behind it, undoes the model's normalisation, adds the two branches
// and joins overlapping segments with triangular weights.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/fft.h"
#include "corvel/termination.h"

namespace corvel::inference {
class InferenceEngine;
}

namespace corvel::audio_demucs {

using CancelCheck = audio_dfn::CancelCheck;
// Receives the number of input samples per channel done.
using Progress = std::function<void(uint64_t)>;

inline constexpr size_t kSegment = 343'980;       // samples per channel the model takes
inline constexpr size_t kHop = 257'985;           // distance between segment starts
inline constexpr float kWeightDivisor = 171'990;  // half a segment
inline constexpr size_t kFftSize = 4'096;
inline constexpr size_t kStftHop = 1'024;
inline constexpr size_t kFrames = 336;
inline constexpr size_t kBins = 2'048;  // the Nyquist bin is dropped
inline constexpr size_t kReflectPadding = 1'536;
inline constexpr float kNormEpsilon = 1e-5f;
inline constexpr size_t kSpectrogramValues = 4 * kBins * kFrames;
inline constexpr size_t kWaveformValues = 2 * kSegment;

// One segment prepared for the model.
struct DemucsInput {
  std::vector<float> spectrogram;  // left re, left im, right re, right im; each 2048 bins x 336 frames
  std::vector<float> waveform;     // left channel then right channel
  float spectrogram_mean = 0;
  float spectrogram_deviation = 0;
  float waveform_mean = 0;
  float waveform_deviation = 0;
};

// One segment of the recording: input samples [start, start + chunk) are taken from model positions
// [pad, pad + chunk) of a window that begins at start - pad.
struct Segment {
  size_t start = 0;
  size_t chunk = 0;
  size_t pad = 0;
  bool operator==(const Segment&) const = default;
};
std::vector<Segment> segments(size_t n);
// Weight of segment position m: min(m + 1, S - m) / 171,990 in single precision.
float segment_weight(size_t m);
// The segment position that padded STFT position p reads (reflection about the first and last sample).
size_t reflect_index(size_t p);

// The periodic Hann window of 4,096 points, in single precision.
std::vector<float> hann_window();

// Pairwise single-precision sum (halves above 128 values, in order below); with `squared`, of (v - mean)^2.
float sum(std::span<const float> values, bool squared, float mean);
// Normalises `values` in place to (v - mean) / (deviation + 1e-5) and returns (mean, deviation).
Result<std::pair<float, float>> normalize(std::span<float> values, const CancelCheck& cancel);

// The transforms around the model, with the window and FFTs made once per separation.
class Transforms {
 public:
  static Result<Transforms> create();
  // A segment of 2 x 343,980 samples (left then right) -> the model's normalised inputs.
  Result<DemucsInput> frontend(std::span<const float> segment, const CancelCheck& cancel);
  // The model's spectrogram [4, 2048, 336] and waveform [2, 343980] -> 2 x 343,980 samples of voice.
  Result<std::vector<float>> backend(std::span<const float> vocals_spec, std::span<const float> vocals_wave,
                                     const DemucsInput& input, const CancelCheck& cancel);

 private:
  Transforms(fft::RealFft fft);
  std::vector<float> window_;
  std::vector<float> window_square_sum_;
  fft::RealFft fft_;
  std::vector<float> frame_;
  // The spectra of a block of frames: the planes are frame-fastest, so frames go in and out of them a
  // block at a time to keep both sides of the transposition in cache.
  std::vector<std::complex<float>> spectra_;
};

// Separates the voice of two channels of equal length (a mono recording is given twice) and returns its
// two channels, each as long as the input. Any error leaves the session table empty.
Result<std::pair<std::vector<float>, std::vector<float>>> separate_44100(
    inference::InferenceEngine& engine, const std::filesystem::path& model_path, std::span<const float> left,
    std::span<const float> right, const CancelCheck& cancel, const Progress& progress);

}  // namespace corvel::audio_demucs

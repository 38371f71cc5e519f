// The speech denoiser of the Audio studio: the three models of a DeepFilterNet 3 set (encoder, ERB
// decoder, deep-filter decoder) run around a short-time Fourier transform. Analysis turns the samples
// into ERB band energies and normalised low-band spectra for the models; synthesis applies the models'
// band gains to the whole spectrum and their complex deep filter to the low bins, then overlap-adds.
// Every size comes from the archive's "config.ini"; the input is mono 48 kHz.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "corvel/df_config.h"
#include "corvel/errors.h"
#include "corvel/fft.h"
#include "corvel/inference.h"
#include "corvel/model_tar.h"
#include "corvel/termination.h"

namespace corvel::audio_dfn {

using C32 = std::complex<float>;

// An owned 32-bit float tensor: its shape and exactly product(shape) values, row-major.
struct OrtTensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

struct EncOutputs {
  OrtTensor e0, e1, e2, e3, emb, c0;
};

// "[1, 32, 100]": shapes as error details write them.
std::string shape_text(std::span<const int64_t> shape);

// Window of the analysis and synthesis frames: sin(pi/2 sin^2(pi/2 (i + 0.5) / (fft_size / 2))).
std::vector<float> vorbis_window(uint64_t fft_size);

// ERB band widths in FFT bins, low band first, summing to fft_size / 2 + 1. Internal error "bad nb_erb"
// when the bands the rate asks for do not fit the spectrum.
Result<std::vector<uint64_t>> erb_band_widths(uint64_t sr, uint64_t fft_size, uint64_t nb_erb,
                                              uint64_t min_nb_erb_freqs);

// The normalisation's smoothing factor exp(-(hop_size / sr) / norm_tau), rounded to the fewest decimals
// (3 or more) that keep it below 1. Internal error "bad norm_tau" for a time constant that is not
// finite and positive, or when no rounding gets below 1 (the rounding loop would never end).
Result<float> norm_alpha(uint64_t hop_size, uint64_t sr, float norm_tau);

// Refuses a configuration whose sizes would divide by zero or index outside the spectra and frames
// (internal error "bad <key>"), and a norm_tau the normalisation cannot use.
Result<void> check_df_config(const DfConfig& config);

// The signal-processing state of one denoise call.
struct DfState {
  std::vector<float> window;
  std::vector<uint64_t> erb_widths;
  std::vector<float> analysis_mem;
  std::vector<float> synthesis_mem;
  std::vector<float> mean_norm;  // per ERB band, dB
  std::vector<float> unit_norm;  // per deep-filtered bin
  fft::RealFft fft;
  uint64_t frame_size = 0;   // hop_size
  uint64_t window_size = 0;  // fft_size
  float wnorm = 0.0f;
  float alpha = 0.0f;

  // Mean state from -60 dB down to -90 dB over the bands; unit state from 0.001 down to 0.0001.
  void init_norm_states(uint64_t nb_df);
};

// Rows of `width` values, one after another: drops the first `count` rows and appends as many zero rows
// (the features move `count` frames earlier). The row count never changes.
void pad_conv_lookahead(std::vector<float>& rows, size_t width, size_t count);

// The ERB decoder's mask as `frames` rows of `nb_erb` gains, whatever layout of "m" the model gives.
// Internal error "unexpected mask shape [..]" for any other shape.
Result<std::vector<float>> masks_per_frame(const OrtTensor& mask, uint64_t frames, uint64_t nb_erb);

// Where the real part of deep-filter coefficient (t, k, i) lies in "coefs", by its shape.
class CoefLayout {
 public:
  // Internal error "unexpected coefs shape [..]" for a shape of no known layout.
  static Result<CoefLayout> of(std::span<const int64_t> shape, uint64_t nb_df, uint64_t df_order);
  // Internal error "coef frame OOB" for a frame the tensor does not hold.
  Result<uint64_t> index(uint64_t t, uint64_t k, uint64_t i) const;

 private:
  enum class Kind { BinsThenTaps, TapsThenBins, Interleaved };
  Kind kind_ = Kind::BinsThenTaps;
  uint64_t frames_ = 0, nb_df_ = 0, df_order_ = 0;
};

// An input view of the tensor's own shape and data (the tensor must outlive the run).
Result<Ort::Value> tensor_ref(const OrtTensor& tensor);
// A copy of a 32-bit float output with its shape.
Result<OrtTensor> extract_tensor(const Ort::Value& value);

class Dfn3Engine {
 public:
  // Reads the archive, its configuration and builds the state; the three sessions are created now (in
  // place of any resident ones) so that a damaged model shows at load.
  static Result<Dfn3Engine> load(inference::InferenceEngine& inference, const std::filesystem::path& archive);

  // Denoises one block of samples into exactly as many samples, from the initial state every time. The
  // engine is used exclusively during the call. Errors are internal ("cancelled", shapes, ONNX Runtime's
  // text), or E_INFERENCE_FAILED when the models answer with values that are not finite.
  Result<std::vector<float>> enhance_chunk(inference::InferenceEngine& inference,
                                           std::span<const float> samples, const CancelCheck& cancel);

  const DfConfig& config() const { return config_; }
  const DfState& state() const { return state_; }

 private:
  Dfn3Engine(audio::Dfn3Artifact artifact, std::filesystem::path archive, DfConfig config, DfState state);

  audio::Dfn3Artifact artifact_;
  std::filesystem::path archive_;
  DfConfig config_;
  DfState state_;
};

// Called with the finished fraction of one channel's work, in (0, 1], on the calling thread.
using ProgressFn = std::function<void(float)>;

// Chunks of long input: 480,000 samples (10 s at 48 kHz), each starting 456,000 after the previous one,
// so neighbours overlap by 24,000 samples that are cross-faded.
inline constexpr uint64_t kChunkSamples = 480'000;
inline constexpr uint64_t kChunkStep = 456'000;
inline constexpr uint64_t kFadeSamples = kChunkSamples - kChunkStep;

struct Chunk {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const Chunk&) const = default;
};
// The chunks of n samples (one chunk without fades up to 480,000 samples).
std::vector<Chunk> chunk_plan(uint64_t n);
// Cross-fade weight of sample i of a chunk of m samples: sin^2 rising over the first min(m, 24,000)
// samples and falling over the last as many, 1 between.
float chunk_weight(uint64_t i, uint64_t m);

// The whole input denoised (chunked when longer than 480,000 samples).
Result<std::vector<float>> denoise_full_strength(inference::InferenceEngine& inference, Dfn3Engine& engine,
                                                 std::span<const float> samples, const CancelCheck& cancel,
                                                 const ProgressFn& progress);

// Denoised samples blended with the input by `strength`: 0 (or less) runs no model and returns the
// input, 1 returns the denoised signal, between gives (1 - s) x + s y.
Result<std::vector<float>> denoise_48k(inference::InferenceEngine& inference, Dfn3Engine& engine,
                                       std::span<const float> samples, const CancelCheck& cancel,
                                       const ProgressFn& progress, float strength);

}  // namespace corvel::audio_dfn

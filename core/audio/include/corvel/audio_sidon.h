// The dereverb engine: removes room echo from mono 16 kHz speech and returns 48 kHz audio, exactly three
// output samples per input sample. An encoder reads 80-band log mel filterbank features of the classic
// Kaldi kind, stacked in pairs of frames; a decoder turns its hidden states into a waveform. Long inputs
// are cut into chunks of 20 seconds joined with a one-second crossfade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "corvel/errors.h"
#include "corvel/fft.h"
#include "corvel/termination.h"

namespace corvel::inference {
class InferenceEngine;
}

namespace corvel::audio_sidon {

using CancelCheck = audio_dfn::CancelCheck;
// Receives the number of 16 kHz input samples done.
using Progress = std::function<void(uint64_t)>;

// Chunking, in 16 kHz input samples unless stated.
inline constexpr size_t kChunkLength = 320'000;
inline constexpr size_t kChunkHop = 304'000;
inline constexpr size_t kCrossfadeOutput = 48'000;  // output samples
inline constexpr size_t kOutputPerInput = 3;

// Features.
inline constexpr size_t kFrameLength = 400;
inline constexpr size_t kFrameShift = 160;
inline constexpr size_t kFftSize = 512;
inline constexpr size_t kFftBins = kFftSize / 2 + 1;
inline constexpr size_t kMelBands = 80;
inline constexpr size_t kRowWidth = 2 * kMelBands;  // two frames stacked into one row
inline constexpr size_t kMinFramedSamples = 640;
inline constexpr size_t kEdgePadding = 40;  // zeros before the signal (and at least as many after it)

// Model tensors.
inline constexpr int64_t kHiddenSize = 1024;
inline constexpr int64_t kDecoderSamplesPerRow = 960;
inline constexpr int64_t kDecoderShortfall = 26;

// The feature matrix of one chunk: T rows of 160 values, row after row.
struct SidonFeatures {
  std::vector<float> values;
  size_t rows() const { return values.size() / kRowWidth; }
};

// The Povey window of one frame: (0.5 - 0.5 cos(2 pi i / 399))^0.85.
std::vector<double> povey_window();

// One triangular mel band over the FFT bins: weights[k - first] for bins first .. first + size - 1; all
// other bins weigh 0.
struct MelBand {
  size_t first = 0;
  std::vector<double> weights;
};
// 80 bands from 20 Hz to 8 kHz over bins 0 .. 256 of the 512-point transform (Nyquist included).
std::vector<MelBand> mel_filterbank();
// The full weight of band m at bin k (0 outside the band's triangle).
double mel_weight(const std::vector<MelBand>& bank, size_t band, size_t bin);

// Frames of n input samples: the input is padded to at least 640 samples and framed with 40 zeros on
// each side, so the count is (max(n, 640) - 320) / 160 + 1 (never below 3).
size_t frame_count(size_t n);
// Rows the encoder reads for n input samples: ceil(frames / 2).
size_t feature_rows(size_t n);

// One chunk of a recording, as [start, end) in 16 kHz input samples.
struct Chunk {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Chunk&) const = default;
};
std::vector<Chunk> chunks(size_t n);
// Weight of the new chunk at output position i of a crossfade of `length` samples: sin(i (pi/2) /
// max(length - 1, 1))^2 in single precision; 0 at the first sample, 1 at the last.
float crossfade_weight(size_t i, size_t length);

// The tables every chunk's features use, computed once per engine, and the FFT that reads them.
class FeatureExtractor {
 public:
  static Result<FeatureExtractor> create();
  // The features of n samples. Errors (internal): "cancelled", "nonfinite Sidon input", the FFT's own.
  Result<SidonFeatures> input_features(std::span<const float> samples, const CancelCheck& cancel);

 private:
  FeatureExtractor(fft::RealFft64 fft);
  std::vector<double> window_;
  std::vector<MelBand> bank_;
  fft::RealFft64 fft_;
};

// Loaded once per echo removal; the model bytes stay in memory so that the sessions can be created again
// when the session table was emptied between two chunks.
class SidonEngine {
 public:
  // Unloads every resident session, reads the archive, keeps "enc.onnx" and "dec.onnx" (a later member
  // of the same name wins) and makes both sessions resident. Errors: the archive's read error, the tar
  // reader's, internal "Sidon tar missing encoder" / "Sidon tar missing decoder", session creation.
  static Result<SidonEngine> load(inference::InferenceEngine& engine,
                                  const std::filesystem::path& model_path);

  // One chunk of n samples -> 3n samples at 48 kHz. Any failure leaves the session table empty.
  Result<std::vector<float>> enhance_chunk(inference::InferenceEngine& engine, std::span<const float> samples,
                                           const CancelCheck& cancel);

  const std::filesystem::path& model_path() const { return model_path_; }

 private:
  SidonEngine(std::filesystem::path model_path, std::vector<std::byte> encoder,
              std::vector<std::byte> decoder, FeatureExtractor features);
  Result<std::vector<float>> run_chunk(inference::InferenceEngine& engine, const SidonFeatures& features,
                                       size_t n, const CancelCheck& cancel);

  std::filesystem::path model_path_;
  std::vector<std::byte> encoder_;
  std::vector<std::byte> decoder_;
  FeatureExtractor features_;
};

// Echo removal of n mono 16 kHz samples -> 3n samples at 48 kHz, chunk by chunk. `progress` receives the
// end of every chunk done. Any error leaves the session table empty.
Result<std::vector<float>> dereverb_16k(inference::InferenceEngine& engine, SidonEngine& sidon,
                                        std::span<const float> samples, const CancelCheck& cancel,
                                        const Progress& progress);

}  // namespace corvel::audio_sidon

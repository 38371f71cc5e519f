// The dereverb engine: features, the encoder/decoder runs of one chunk and the crossfaded chunk joins.
#include "corvel/audio_sidon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <type_traits>
#include <utility>

#include "corvel/inference.h"
#include "corvel/model_tar.h"

namespace corvel::audio_sidon {
namespace {

// Cancellation is polled once per this many samples in the peak scan, in the scaling into the
// frame buffer and in the cross-fade loop of dereverb_16k.
constexpr size_t kCheckBlock = 16'384;
// Cancellation is polled once per this many frames in the feature loop and once per this many rows
// in the encoder transpose.
constexpr size_t kFrameCheck = 32;
// The peak scan starts from this floor, so the gain stays finite when a chunk is all zeros; zeros
// then still scale to zeros.
constexpr float kPeakFloor = 1e-6f;
constexpr float kPeakTarget = 0.9f;
// After peak normalisation, samples are multiplied by this to bring them into the signed 16-bit
// integer range before framing.
constexpr double kSixteenBit = 32768.0;
constexpr double kPreEmphasis = 0.97;
constexpr double kPoveyExponent = 0.85;
constexpr double kEnergyFloor = 1.192092955078125e-7;
constexpr double kVarianceFloor = 1e-7;
constexpr double kSampleRate = 16'000.0;
constexpr double kLowHz = 20.0;
constexpr double kHighHz = 8'000.0;

// Every cancellation path in this file returns this same internal error.
AppError cancelled() { return AppError::internal("cancelled"); }

// It rises steadily with frequency and gives 0 at 0 Hz. Band edges and bin positions both pass
// through it, so only differences between its values matter.
double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// ONNX Runtime reports its failures as exceptions; here they become internal errors with its text.
template <typename F>
auto runtime_step(F&& step) -> Result<std::invoke_result_t<F>> {
  try {
    // A void step needs its own branch, because the success value of a void Result is built from
    // {} and not from the step's return value.
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      step();
      return {};
    } else {
      return step();
    }
  } catch (const std::exception& e) {
    // Catching std::exception covers Ort::Exception and also the std::out_of_range that
    // outputs.at(0) throws when a run returns nothing.
    return fail(AppError::internal(e.what()));
  }
}

// The allocated name is copied into a std::string while the runtime's temporary buffer is still
// alive, so the result outlives the allocator.
std::string output_name(Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  return session.GetOutputNameAllocated(0, allocator).get();
}

// Runs `session` on one float tensor and returns its first output.
Result<Ort::Value> run_one(Ort::Session& session, Ort::RunOptions& options, const char* input_name,
                           std::span<const float> input, std::array<int64_t, 3> shape) {
  return runtime_step([&] {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor views the caller's buffer; the runtime only reads its inputs.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()),
                                                        input.size(), shape.data(), shape.size());
    // The first output's name is looked up on every run and kept alive in `output` until Run
    // returns, because output_names points into it.
    const std::string output = output_name(session);
    const char* output_names[] = {output.c_str()};
    std::vector<Ort::Value> outputs = session.Run(options, &input_name, &tensor, 1, output_names, 1);
    return std::move(outputs.at(0));
  });
}

// The returned pointer points into `value`'s own buffer and stays valid only while that Ort::Value
// lives. Both callers keep `output` in scope while they read it.
Result<std::pair<std::vector<int64_t>, const float*>> float_output(const Ort::Value& value) {
  return runtime_step([&] {
    const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      // This is thrown rather than returned, so runtime_step turns it into an internal error that
      // carries this text.
      throw Ort::Exception("output is not a float tensor", ORT_INVALID_ARGUMENT);
    }
    return std::pair{info.GetShape(), value.GetTensorData<float>()};
  });
}

}  // namespace

// A Hann curve raised to kPoveyExponent. With kFrameLength - 1 as the denominator, both ends are
// exactly 0: cos is 1 at i = 0 and at i = kFrameLength - 1.
std::vector<double> povey_window() {
  std::vector<double> window(kFrameLength);
  const double denominator = static_cast<double>(kFrameLength - 1);
  for (size_t i = 0; i < kFrameLength; ++i) {
    window[i] = std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / denominator),
                         kPoveyExponent);
  }
  return window;
}

// kMelBands + 2 points are spaced evenly on the mel axis between kLowHz and kHighHz. Band m is the
// triangle that rises from point m to point m + 1 and falls to point m + 2.
std::vector<MelBand> mel_filterbank() {
  const double low = mel(kLowHz);
  const double delta = (mel(kHighHz) - low) / static_cast<double>(kMelBands + 1);
  std::array<double, kFftBins> position{};
  for (size_t k = 0; k < kFftBins; ++k) {
    // position[k] is FFT bin k's place on that mel grid, in units of `delta` from the low edge.
    // The bin's frequency is k * kSampleRate / kFftSize.
    position[k] = (mel(static_cast<double>(k) * kSampleRate / static_cast<double>(kFftSize)) - low) / delta;
  }
  std::vector<MelBand> bank(kMelBands);
  for (size_t m = 0; m < kMelBands; ++m) {
    const double band = static_cast<double>(m);
    std::array<double, kFftBins> weight{};
    // These are sentinels. A band with no nonzero weight ends with first > last and keeps a
    // default MelBand with no weights.
    size_t first = kFftBins;
    size_t last = 0;
    for (size_t k = 0; k < kFftBins; ++k) {
      // The weight is the smaller of the rising and falling edges, clamped to [0, 1]. For example,
      // position 1.5 in band 0 gives min(1.5, 0.5) = 0.5.
      weight[k] = std::clamp(std::min(position[k] - band, band + 2.0 - position[k]), 0.0, 1.0);
      if (weight[k] != 0.0) {
        first = std::min(first, k);
        last = k;
      }
    }
    // Only the triangle's bins are kept: adding the zero weights elsewhere would not change a sum.
    if (first <= last)
      bank[m] = MelBand{first, std::vector<double>(weight.begin() + first, weight.begin() + last + 1)};
  }
  return bank;
}

// Bins outside a band's stored range weigh 0. bank.at throws if `band` is out of range.
double mel_weight(const std::vector<MelBand>& bank, size_t band, size_t bin) {
  const MelBand& b = bank.at(band);
  if (bin < b.first || bin >= b.first + b.weights.size()) return 0.0;
  return b.weights[bin - b.first];
}

// Inputs shorter than kMinFramedSamples are counted as that long. The unsigned subtraction assumes
// kMinFramedSamples is at least 2 * kFrameShift.
size_t frame_count(size_t n) {
  const size_t framed = std::max(n, kMinFramedSamples);
  return (framed - 2 * kFrameShift) / kFrameShift + 1;
}

// Frames are stacked in pairs, and an odd count rounds up. For example, 7 frames give 4 rows.
size_t feature_rows(size_t n) { return (frame_count(n) + 1) / 2; }

// Windows of kChunkLength start every kChunkHop samples. The loop stops at the first window that
// reaches n, so the last chunk ends at n and may be shorter. n = 0 gives no chunks.
std::vector<Chunk> chunks(size_t n) {
  std::vector<Chunk> list;
  if (n == 0) return list;
  for (size_t start = 0;; start += kChunkHop) {
    list.push_back(Chunk{start, std::min(n, start + kChunkLength)});
    if (start + kChunkLength >= n) break;
  }
  return list;
}

// A sin² ramp from 0 at i = 0 to 1 at i = length - 1. Lengths below 2 are treated as 2, so the
// divisor is at least 1. For length 3 the weights are 0, 0.5 and 1.
float crossfade_weight(size_t i, size_t length) {
  const float divisor = static_cast<float>(std::max<size_t>(length, 2) - 1);
  const float s = std::sin(static_cast<float>(i) * (std::numbers::pi_v<float> / 2.0f) / divisor);
  return s * s;
}

// The window and the filterbank are built once per extractor and reused for every chunk.
FeatureExtractor::FeatureExtractor(fft::RealFft64 fft)
    : window_(povey_window()), bank_(mel_filterbank()), fft_(std::move(fft)) {}

// FFT creation is the only step here that can fail.
Result<FeatureExtractor> FeatureExtractor::create() {
  Result<fft::RealFft64> fft = fft::RealFft64::create(kFftSize);
  if (!fft) return fail(std::move(fft.error()));
  return FeatureExtractor(std::move(*fft));
}

// The stages run in this order: a finiteness and peak scan, gain and zero padding, per-frame DC
// removal, pre-emphasis, window, power spectrum, log mel energies, then per-band normalisation.
// The result is frame-major, kMelBands floats per frame.
Result<SidonFeatures> FeatureExtractor::input_features(std::span<const float> x, const CancelCheck& cancel) {
  if (cancel()) return fail(cancelled());
  const size_t n = x.size();
  float peak = kPeakFloor;
  for (size_t block = 0; block < n; block += kCheckBlock) {
    if (cancel()) return fail(cancelled());
    for (size_t i = block; i < std::min(n, block + kCheckBlock); ++i) {
      // A non-finite sample is refused before any scaling, so it cannot reach the FFT or the
      // model.
      if (!std::isfinite(x[i])) return fail(AppError::internal("nonfinite Sidon input"));
      peak = std::max(peak, std::fabs(x[i]));
    }
  }

  // Peak-normalised to 0.9 and scaled to the 16-bit range, with 40 zeros before the signal and at least
  // 40 after it.
  const float gain = kPeakTarget / peak;
  // Short inputs are zero-padded up to kMinFramedSamples, which matches the length frame_count
  // assumes.
  const size_t framed = std::max(n, kMinFramedSamples);
  std::vector<double> buffer(framed + 2 * kEdgePadding, 0.0);
  for (size_t i = 0; i < n; ++i) {
    // The check sits on a block boundary, so a long chunk polls cancellation about once per
    // kCheckBlock samples.
    if (i % kCheckBlock == 0 && cancel()) return fail(cancelled());
    buffer[kEdgePadding + i] = static_cast<double>(gain * x[i]) * kSixteenBit;
  }

  const size_t frames = frame_count(n);
  // The frame count is rounded up to even, so the last stacked row always holds two frames. An
  // extra frame is left at 0.
  const size_t stacked = frames + frames % 2;
  std::vector<float> features(stacked * kMelBands, 0.0f);
  std::array<double, kFrameLength> y{};
  std::array<std::complex<double>, kFftBins> spectrum{};
  std::array<double, kFftBins> power{};
  for (size_t t = 0; t < frames; ++t) {
    if (t % kFrameCheck == 0 && cancel()) return fail(cancelled());
    // Frame t starts t * kFrameShift samples into the padded buffer.
    const double* frame = buffer.data() + t * kFrameShift;
    double sum = 0.0;
    for (size_t i = 0; i < kFrameLength; ++i) sum += frame[i];
    const double mean = sum / static_cast<double>(kFrameLength);
    y[0] = (1.0 - kPreEmphasis) * (frame[0] - mean);
    // The mean is removed before pre-emphasis. The first sample uses itself as its predecessor, so
    // y[0] = (frame[0] - mean) - kPreEmphasis * (frame[0] - mean).
    for (size_t i = 1; i < kFrameLength; ++i) y[i] = (frame[i] - mean) - kPreEmphasis * (frame[i - 1] - mean);
    for (size_t i = 0; i < kFrameLength; ++i) y[i] *= window_[i];
    fft_.forward(y, spectrum);
    for (size_t k = 0; k < kFftBins; ++k) {
      // Each spectrum component is rounded to float precision before squaring.
      const double re = static_cast<float>(spectrum[k].real());
      const double im = static_cast<float>(spectrum[k].imag());
      power[k] = re * re + im * im;
    }
    float* row = features.data() + t * kMelBands;
    for (size_t m = 0; m < kMelBands; ++m) {
      const MelBand& band = bank_[m];
      double energy = 0.0;
      // Only the band's stored bins are summed. Their first index comes from the filterbank.
      for (size_t j = 0; j < band.weights.size(); ++j) energy += power[band.first + j] * band.weights[j];
      // The floor keeps log finite. A band with zero energy, or with no weights at all, gets
      // log(kEnergyFloor).
      row[m] = static_cast<float>(std::log(std::max(energy, kEnergyFloor)));
    }
  }

  // Mean and variance normalisation per band over the real frames (the padding frame stays 0, the mean).
  for (size_t m = 0; m < kMelBands; ++m) {
    if (cancel()) return fail(cancelled());
    double sum = 0.0;
    for (size_t t = 0; t < frames; ++t) sum += features[t * kMelBands + m];
    const double mean = sum / static_cast<double>(frames);
    double squares = 0.0;
    for (size_t t = 0; t < frames; ++t) {
      const double d = features[t * kMelBands + m] - mean;
      squares += d * d;
    }
    // This is the sample variance, divided by frames - 1. The floor keeps a constant band from
    // dividing by zero: its values all become 0.
    const double deviation = std::sqrt(squares / static_cast<double>(frames - 1) + kVarianceFloor);
    for (size_t t = 0; t < frames; ++t) {
      float& value = features[t * kMelBands + m];
      value = static_cast<float>((value - mean) / deviation);
    }
  }
  // [2T, 80] read as [T, 160]: row t is frame 2t followed by frame 2t + 1.
  return SidonFeatures{std::move(features)};
}

SidonEngine::SidonEngine(std::filesystem::path model_path, std::vector<std::byte> encoder,
                         std::vector<std::byte> decoder, FeatureExtractor features)
    : model_path_(std::move(model_path)),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      features_(std::move(features)) {}

Result<SidonEngine> SidonEngine::load(inference::InferenceEngine& engine,
                                      const std::filesystem::path& model_path) {
  // The archive is about 500 MB: nothing else stays loaded while it is read.
  engine.drop_sessions();
  // The whole archive is read into memory, and the tar members below are spans into it.
  Result<std::vector<std::byte>> archive = audio::read_model_archive(model_path);
  if (!archive) return fail(std::move(archive.error()));
  Result<std::vector<audio::TarMember>> members = audio::tar_members(*archive);
  if (!members) return fail(std::move(members.error()));
  std::span<const std::byte> encoder;
  std::span<const std::byte> decoder;
  // If a name appears twice, the later member wins.
  for (const audio::TarMember& member : *members) {
    if (member.name == "enc.onnx") encoder = member.data;
    if (member.name == "dec.onnx") decoder = member.data;
  }
  // An empty member counts the same as a missing one.
  if (encoder.empty()) return fail(AppError::internal("Sidon tar missing encoder"));
  if (decoder.empty()) return fail(AppError::internal("Sidon tar missing decoder"));

  Result<FeatureExtractor> features = FeatureExtractor::create();
  if (!features) return fail(std::move(features.error()));
  // The encoder and decoder bytes are copied out before the archive is released, because the
  // member spans point into it.
  SidonEngine sidon(model_path, std::vector<std::byte>(encoder.begin(), encoder.end()),
                    std::vector<std::byte>(decoder.begin(), decoder.end()), std::move(*features));
  // Clearing and shrinking frees the archive's memory before the runtime builds sessions from the
  // copies.
  archive->clear();
  archive->shrink_to_fit();

  // The sessions are created now with a do-nothing callback, so a model the runtime cannot load
  // fails the load. The bool it returns is not used.
  Result<bool> resident =
      engine.with_sidon_sessions(sidon.model_path_, sidon.encoder_, sidon.decoder_,
                                 [](Ort::Session&, Ort::Session&) -> Result<bool> { return true; });
  if (!resident) return fail(std::move(resident.error()));
  return sidon;
}

// On any failure, cancellation included, the engine's sessions are dropped. Callers therefore do
// not drop them again after an error.
Result<std::vector<float>> SidonEngine::enhance_chunk(inference::InferenceEngine& engine,
                                                      std::span<const float> samples,
                                                      const CancelCheck& cancel) {
  if (cancel()) {
    engine.drop_sessions();
    return fail(cancelled());
  }
  // An empty chunk yields an empty result without touching the model.
  if (samples.empty()) return std::vector<float>{};
  // The lambda puts feature extraction and both model runs behind the single drop_sessions check
  // below.
  Result<std::vector<float>> out = [&]() -> Result<std::vector<float>> {
    Result<SidonFeatures> features = features_.input_features(samples, cancel);
    if (!features) return fail(std::move(features.error()));
    return run_chunk(engine, *features, samples.size(), cancel);
  }();
  if (!out) engine.drop_sessions();
  return out;
}

Result<std::vector<float>> SidonEngine::run_chunk(inference::InferenceEngine& engine,
                                                  const SidonFeatures& features, size_t n,
                                                  const CancelCheck& cancel) {
  const auto rows = static_cast<int64_t>(features.rows());
  // Both sessions come from the engine's table for this model path and are built from the stored
  // encoder and decoder bytes. Each run goes through audio_dfn::with_termination, which supplies
  // the RunOptions.
  return engine.with_sidon_sessions(
      model_path_, encoder_, decoder_,
      [&](Ort::Session& encoder, Ort::Session& decoder) -> Result<std::vector<float>> {
        // Encoder: [1, T, 160] -> [1, T, 1024], handed on transposed as [1, 1024, T].
        Result<std::vector<float>> hidden =
            audio_dfn::with_termination(cancel, [&](Ort::RunOptions& options) -> Result<std::vector<float>> {
              if (cancel()) return fail(cancelled());
              // The stacked features are passed as [1, rows, kRowWidth] over the feature buffer
              // itself, without a copy.
              Result<Ort::Value> output = run_one(encoder, options, "input_features", features.values,
                                                  {1, rows, static_cast<int64_t>(kRowWidth)});
              if (!output) return fail(std::move(output.error()));
              Result<std::pair<std::vector<int64_t>, const float*>> tensor = float_output(*output);
              if (!tensor) return fail(std::move(tensor.error()));
              // The shape is checked exactly before any value is read, so the transpose below
              // cannot read past the tensor.
              if (tensor->first != std::vector<int64_t>{1, rows, kHiddenSize}) {
                return fail(AppError::internal("Sidon encoder shape"));
              }
              const float* values = tensor->second;
              // Element (t, j) of the row-major [T, kHiddenSize] output moves to position j * T +
              // t, which gives [kHiddenSize, T].
              const auto t_count = static_cast<size_t>(rows);
              std::vector<float> transposed(static_cast<size_t>(kHiddenSize) * t_count);
              for (size_t t = 0; t < t_count; ++t) {
                if (t % kFrameCheck == 0 && cancel()) return fail(cancelled());
                const float* row = values + t * static_cast<size_t>(kHiddenSize);
                for (size_t j = 0; j < static_cast<size_t>(kHiddenSize); ++j)
                  transposed[j * t_count + t] = row[j];
              }
              return transposed;
            });
        if (!hidden) return fail(std::move(hidden.error()));

        // Decoder: [1, 1024, T] -> [1, 1, 960 T - 26] at 48 kHz, cut or padded to 3n.
        return audio_dfn::with_termination(
            cancel, [&](Ort::RunOptions& options) -> Result<std::vector<float>> {
              if (cancel()) return fail(cancelled());
              Result<Ort::Value> output =
                  run_one(decoder, options, "hidden_state", *hidden, {1, kHiddenSize, rows});
              if (!output) return fail(std::move(output.error()));
              Result<std::pair<std::vector<int64_t>, const float*>> tensor = float_output(*output);
              if (!tensor) return fail(std::move(tensor.error()));
              // The decoder must return exactly kDecoderSamplesPerRow samples per row, minus
              // kDecoderShortfall. Any other shape is refused.
              const int64_t length = kDecoderSamplesPerRow * rows - kDecoderShortfall;
              if (tensor->first != std::vector<int64_t>{1, 1, length}) {
                return fail(AppError::internal("Sidon decoder output"));
              }
              std::span<const float> wave(tensor->second, static_cast<size_t>(length));
              // A non-finite sample anywhere in the decoded wave fails the chunk rather than being
              // passed on.
              if (!std::ranges::all_of(wave, [](float v) { return std::isfinite(v); })) {
                return fail(AppError::internal("Sidon decoder output"));
              }
              // The result is always kOutputPerInput * n samples. A shorter wave leaves trailing
              // zeros, and a longer one is cut.
              std::vector<float> result(kOutputPerInput * n, 0.0f);
              std::copy_n(wave.begin(), std::min(wave.size(), result.size()), result.begin());
              return result;
            });
      });
}

// Every chunk's output is written at kOutputPerInput times its input start, in a buffer sized for
// the whole input. Overlapping parts are joined by a sin² fade.
Result<std::vector<float>> dereverb_16k(inference::InferenceEngine& engine, SidonEngine& sidon,
                                        std::span<const float> samples, const CancelCheck& cancel,
                                        const Progress& progress) {
  std::vector<float> out(kOutputPerInput * samples.size(), 0.0f);
  bool first = true;
  for (const Chunk& chunk : chunks(samples.size())) {
    if (cancel()) {
      engine.drop_sessions();
      return fail(cancelled());
    }
    Result<std::vector<float>> r =
        sidon.enhance_chunk(engine, samples.subspan(chunk.start, chunk.end - chunk.start), cancel);
    if (!r) return fail(std::move(r.error()));  // the chunk has emptied the session table
    float* target = out.data() + kOutputPerInput * chunk.start;
    // The first chunk is copied as it is. Each later chunk fades in over its first min(size,
    // kCrossfadeOutput) samples over what is already there, then overwrites the rest.
    if (first) {
      std::ranges::copy(*r, target);
      first = false;
    } else {
      const size_t fade = std::min(r->size(), kCrossfadeOutput);
      for (size_t i = 0; i < r->size(); ++i) {
        if (i % kCheckBlock == 0 && cancel()) {
          engine.drop_sessions();
          return fail(cancelled());
        }
        if (i < fade) {
          // At i = 0 the weight is 0, so the earlier chunk's sample is kept. At the end of the
          // fade the new chunk has taken over completely.
          const float w = crossfade_weight(i, fade);
          target[i] = (*r)[i] * w + target[i] * (1.0f - w);
        } else {
          target[i] = (*r)[i];
        }
      }
    }
    // Progress is reported in input samples done, which is the chunk's end.
    if (progress) progress(chunk.end);
  }
  return out;
}

}  // namespace corvel::audio_sidon

// The speech denoiser engine: loading the model set and one denoise call (analysis, the three model
// runs, synthesis).
#include "corvel/denoiser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace corvel::audio_dfn {
namespace {

// Cancellation is asked after at most this much frame advance in the analysis and synthesis loops
// (500 ms at 48 kHz).
constexpr uint64_t kCancelEverySamples = 24'000;
// The model's FFT is 960 points; anything far beyond is not a speech-denoiser configuration.
constexpr uint64_t kMaxFftSize = uint64_t{1} << 20;

AppError cancelled() { return AppError::internal("cancelled"); }
// The returned error names the configuration key that was rejected.
AppError bad(std::string_view key) { return AppError::internal("bad " + std::string(key)); }

// Rounds halves away from zero into a count; negative values and NaN give 0.
int64_t round_to_count(float v) {
  // The negated comparison sends NaN to 0 along with negatives and zero.
  if (!(v > 0.0f)) return 0;
  const float r = std::round(v);
  // The cap keeps the float-to-int64 conversion in range. Halves round away from zero, so 2.5
  // gives 3.
  return r >= 9.0e15f ? int64_t{9'000'000'000'000'000} : static_cast<int64_t>(r);
}

// std::to_string has no 128-bit overload. Digits are prepended, so 120 is built as "0", then "20",
// then "120".
std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// The product of the dimensions. 0 stands for a negative dimension, a zero dimension or an
// overflowing product, and an empty shape gives 1.
uint64_t element_count(std::span<const int64_t> shape) {
  uint64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return 0;
    if (d != 0 && n > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) return 0;
    n *= static_cast<uint64_t>(d);
  }
  return n;
}

bool all_finite(std::span<const float> values) {
  return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

// A negative dimension never matches, and neither does a rank different from the expected one.
bool has_shape(std::span<const int64_t> shape, std::initializer_list<uint64_t> dims) {
  if (shape.size() != dims.size()) return false;
  size_t i = 0;
  for (uint64_t d : dims) {
    if (shape[i] < 0 || static_cast<uint64_t>(shape[i]) != d) return false;
    ++i;
  }
  return true;
}

// Runs one session; any ONNX Runtime error becomes an internal error with the runtime's text.
Result<std::vector<Ort::Value>> run_session(Ort::Session& session, Ort::RunOptions& options,
                                            std::span<const char* const> input_names,
                                            std::span<const OrtTensor* const> inputs,
                                            std::span<const char* const> output_names) {
  std::vector<Ort::Value> values;
  for (const OrtTensor* input : inputs) {
    Result<Ort::Value> value = tensor_ref(*input);
    if (!value) return fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  try {
    return session.Run(options, input_names.data(), values.data(), values.size(), output_names.data(),
                       output_names.size());
  } catch (const Ort::Exception& e) {
    return fail(AppError::internal(e.what()));
  }
}

// What the two decoders hand to the synthesis.
struct Decoded {
  // Frame-major, with nb_erb gains per frame.
  std::vector<float> masks;  // frames x nb_erb gains
  OrtTensor coefs;
};

}  // namespace

// For example, {1, 2, 3} becomes "[1, 2, 3]".
std::string shape_text(std::span<const int64_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// The Vorbis power-complementary window, for which w[i]² + w[i + fft_size/2]² = 1. For fft_size 4
// the values are about 0.228, 0.974, 0.974 and 0.228.
std::vector<float> vorbis_window(uint64_t fft_size) {
  const double h = static_cast<double>(fft_size / 2);
  std::vector<float> window(fft_size);
  for (uint64_t i = 0; i < fft_size; ++i) {
    const double inner = std::sin(std::numbers::pi / 2.0 * (static_cast<double>(i) + 0.5) / h);
    window[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * inner * inner));
  }
  return window;
}

// Band edges are spaced evenly on the logarithmic scale built at the two lines below, and each
// edge is rounded to a bin. A width below the minimum is raised to it, and the excess (`over`) is
// taken from the next band. With a minimum of 2 and edges at bins 1, 2 and 5, the widths are 2, 2
// and 2.
Result<std::vector<uint64_t>> erb_band_widths(uint64_t sr, uint64_t fft_size, uint64_t nb_erb,
                                              uint64_t min_nb_erb_freqs) {
  const uint64_t bins = fft_size / 2 + 1;
  if (nb_erb == 0 || nb_erb > bins) return fail(bad("nb_erb"));
  if (min_nb_erb_freqs > bins) return fail(bad("min_nb_erb_freqs"));
  // This is the width of one FFT bin in Hz.
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const float erb_high = 9.265f * std::log(1.0f + static_cast<float>(sr / 2) / 228.84552f);
  const float step = erb_high / static_cast<float>(nb_erb);
  const auto min_width = static_cast<int64_t>(min_nb_erb_freqs);

  std::vector<uint64_t> widths(nb_erb);
  int64_t prev = 0, over = 0, sum_before_last = 0;
  for (uint64_t i = 1; i <= nb_erb; ++i) {
    const float f = 228.84552f * (std::exp(static_cast<float>(i) * step / 9.265f) - 1.0f);
    const int64_t fb = round_to_count(f / freq_width);
    int64_t width = fb - prev - over;
    if (width < min_width) {
      over = min_width - width;
      width = min_width;
    } else {
      over = 0;
    }
    prev = fb;
    widths[i - 1] = static_cast<uint64_t>(width);
    if (i < nb_erb) {
      sum_before_last += width;
      // The last band takes whatever the others leave of the spectrum; they must leave something >= 0.
      if (sum_before_last > static_cast<int64_t>(bins)) return fail(bad("nb_erb"));
    }
  }
  // The last band's computed width is replaced by whatever bins remain, so the widths always add
  // up to `bins`.
  widths.back() = bins - static_cast<uint64_t>(sum_before_last);
  return widths;
}

// a0 = exp(-hop/sr/tau) is rounded to 3 decimals, then to 4, and so on, and the first rounding
// below 1 is returned. For example, hop 480, sr 48000 and tau 1 give 0.990.
Result<float> norm_alpha(uint64_t hop_size, uint64_t sr, float norm_tau) {
  if (!std::isfinite(norm_tau) || norm_tau <= 0.0f) return fail(bad("norm_tau"));
  const float a0 = std::exp(-(static_cast<float>(hop_size) / static_cast<float>(sr)) / norm_tau);
  // Beyond 10^38 the float scale overflows: a factor that no rounding brings below 1 is refused.
  for (int p = 3; p <= 38; ++p) {
    const auto scale = static_cast<float>(std::pow(10.0, p));
    const float alpha = std::round(a0 * scale) / scale;
    if (alpha < 1.0f) return alpha;
  }
  return fail(bad("norm_tau"));
}

// The load runs this before anything is sized from the configuration.
Result<void> check_df_config(const DfConfig& c) {
  if (c.fft_size == 0 || c.fft_size > kMaxFftSize) return fail(bad("fft_size"));
  const uint64_t bins = c.fft_size / 2 + 1;
  // Overlap-add needs two hops per window; a hop of 0 never advances.
  if (c.hop_size == 0 || c.hop_size > c.fft_size / 2) return fail(bad("hop_size"));
  // Both normalisation ramps divide by (count - 1).
  if (c.nb_erb < 2 || c.nb_erb > bins) return fail(bad("nb_erb"));
  if (c.nb_df < 2 || c.nb_df > bins) return fail(bad("nb_df"));
  if (c.df_order == 0) return fail(bad("df_order"));
  if (!std::isfinite(c.norm_tau) || c.norm_tau <= 0.0f) return fail(bad("norm_tau"));
  return {};
}

// The running ERB means start on a linear ramp from -60 down to -90 across the bands. The spectrum
// norms start from 0.001 down to 0.0001. With one band or one bin the step is 0.
void DfState::init_norm_states(uint64_t nb_df) {
  const size_t bands = erb_widths.size();
  mean_norm.assign(bands, 0.0f);
  const float mean_step = bands > 1 ? 30.0f / static_cast<float>(bands - 1) : 0.0f;
  for (size_t i = 0; i < bands; ++i) mean_norm[i] = -60.0f - static_cast<float>(i) * mean_step;
  unit_norm.assign(nb_df, 0.0f);
  const float d = 0.001f - 0.0001f;
  const float unit_step = nb_df > 1 ? d / static_cast<float>(nb_df - 1) : 0.0f;
  for (uint64_t i = 0; i < nb_df; ++i) unit_norm[i] = 0.001f - static_cast<float>(i) * unit_step;
}

// Every row moves up by `count` frames and the last `count` rows are zeroed. For example, 5 frames
// with count 2 become frames 2, 3, 4, 0, 0. A count of `frames` or more zeroes everything.
void pad_conv_lookahead(std::vector<float>& rows, size_t width, size_t count) {
  if (rows.empty() || count == 0 || width == 0) return;
  const size_t frames = rows.size() / width;
  const size_t dropped = std::min(count, frames);
  std::move(rows.begin() + static_cast<ptrdiff_t>(dropped * width), rows.end(), rows.begin());
  std::fill(rows.end() - static_cast<ptrdiff_t>(dropped * width), rows.end(), 0.0f);
}

// Three layouts are accepted. Frame-major ones are copied as they are, and [1, nb_erb, frames] is
// transposed into frame-major rows. The element count must match the data first.
Result<std::vector<float>> masks_per_frame(const OrtTensor& mask, uint64_t frames, uint64_t nb_erb) {
  const std::span<const int64_t> shape = mask.shape;
  std::vector<float> rows;
  if (element_count(shape) != mask.data.size()) {
    return fail(AppError::internal("unexpected mask shape " + shape_text(shape)));
  }
  if (has_shape(shape, {1, frames, nb_erb}) || has_shape(shape, {1, 1, frames, nb_erb})) {
    rows.assign(mask.data.begin(), mask.data.begin() + static_cast<ptrdiff_t>(frames * nb_erb));
    return rows;
  }
  if (has_shape(shape, {1, nb_erb, frames})) {
    rows.resize(frames * nb_erb);
    for (uint64_t t = 0; t < frames; ++t) {
      for (uint64_t e = 0; e < nb_erb; ++e) rows[t * nb_erb + e] = mask.data[e * frames + t];
    }
    return rows;
  }
  return fail(AppError::internal("unexpected mask shape " + shape_text(shape)));
}

// A 5-D shape with a trailing 2 may order bins and taps either way. A 4-D shape holds re/im pairs
// per tap. The frame count is read from dimension 1, which was checked to be non-negative first.
Result<CoefLayout> CoefLayout::of(std::span<const int64_t> shape, uint64_t nb_df, uint64_t df_order) {
  CoefLayout layout;
  layout.nb_df_ = nb_df;
  layout.df_order_ = df_order;
  const bool known = [&] {
    if (shape.size() == 5 && shape[0] == 1 && shape[4] == 2 && shape[1] >= 0) {
      if (has_shape(shape.subspan(2, 2), {nb_df, df_order})) {
        layout.kind_ = Kind::BinsThenTaps;
        return true;
      }
      if (has_shape(shape.subspan(2, 2), {df_order, nb_df})) {
        layout.kind_ = Kind::TapsThenBins;
        return true;
      }
      return false;
    }
    if (shape.size() == 4 && shape[0] == 1 && shape[1] >= 0 &&
        has_shape(shape.subspan(2), {nb_df, 2 * df_order})) {
      layout.kind_ = Kind::Interleaved;
      return true;
    }
    return false;
  }();
  if (!known) return fail(AppError::internal("unexpected coefs shape " + shape_text(shape)));
  layout.frames_ = static_cast<uint64_t>(shape[1]);
  return layout;
}

// The result is the offset of the real part, and the imaginary part follows at +1. Only the frame
// index is bounds-checked. For example, BinsThenTaps with nb_df 2 and order 3 gives
// ((1*2+1)*3+2)*2 = 22 for t=1, k=1, i=2.
Result<uint64_t> CoefLayout::index(uint64_t t, uint64_t k, uint64_t i) const {
  if (t >= frames_) return fail(AppError::internal("coef frame OOB"));
  switch (kind_) {
    case Kind::BinsThenTaps:
      return ((t * nb_df_ + k) * df_order_ + i) * 2;
    case Kind::TapsThenBins:
      return ((t * df_order_ + i) * nb_df_ + k) * 2;
    case Kind::Interleaved:
      break;
  }
  // Interleaved layout: each frame and bin holds df_order consecutive (re, im) pairs.
  return (t * nb_df_ + k) * 2 * df_order_ + 2 * i;
}

// The Value views `tensor` without copying, so the tensor must outlive it.
Result<Ort::Value> tensor_ref(const OrtTensor& tensor) {
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The runtime only reads its inputs; the view lets it do so without a copy.
    return Ort::Value::CreateTensor<float>(memory, const_cast<float*>(tensor.data.data()), tensor.data.size(),
                                           tensor.shape.data(), tensor.shape.size());
  } catch (const Ort::Exception& e) {
    return fail(AppError::internal(e.what()));
  }
}

// The data is copied out as many floats as the shape's product names, so the OrtTensor outlives
// the Ort::Value.
Result<OrtTensor> extract_tensor(const Ort::Value& value) {
  try {
    const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return fail(AppError::internal("model output is not a 32-bit float tensor"));
    }
    OrtTensor tensor;
    tensor.shape = info.GetShape();
    const uint64_t count = element_count(tensor.shape);
    if (count > info.GetElementCount())
      return fail(AppError::internal("model output shorter than its shape"));
    const float* data = value.GetTensorData<float>();
    // A shape with a negative dimension gives a count of 0, which yields empty data.
    tensor.data.assign(data, data + count);
    return tensor;
  } catch (const Ort::Exception& e) {
    return fail(AppError::internal(e.what()));
  }
}

// ----- engine -----

Dfn3Engine::Dfn3Engine(audio::Dfn3Artifact artifact, std::filesystem::path archive, DfConfig config,
                       DfState state)
    : artifact_(std::move(artifact)),
      archive_(std::move(archive)),
      config_(config),
      state_(std::move(state)) {}

Result<Dfn3Engine> Dfn3Engine::load(inference::InferenceEngine& inference,
                                    const std::filesystem::path& archive) {
  Result<audio::Dfn3Artifact> artifact = [&]() -> Result<audio::Dfn3Artifact> {
    Result<std::vector<std::byte>> bytes = audio::read_model_archive(archive);
    if (!bytes) return fail(std::move(bytes.error()));
    return audio::parse_dfn3_tar(*bytes);
  }();
  if (!artifact) return fail(std::move(artifact.error()));
  Result<DfConfig> config = parse_df_config_full(artifact->config);
  if (!config) return fail(std::move(config.error()));
  // Every later size and loop bound assumes these limits hold.
  if (Result<void> fits = check_df_config(*config); !fits) return fail(std::move(fits.error()));

  Result<fft::RealFft> fft = fft::RealFft::create(config->fft_size);
  if (!fft) return fail(std::move(fft.error()));
  Result<std::vector<uint64_t>> widths =
      erb_band_widths(config->sr, config->fft_size, config->nb_erb, config->min_nb_erb_freqs);
  if (!widths) return fail(std::move(widths.error()));
  Result<float> alpha = norm_alpha(config->hop_size, config->sr, config->norm_tau);
  if (!alpha) return fail(std::move(alpha.error()));

  // The analysis and synthesis memories each hold the fft_size - hop_size samples that carry over
  // between frames.
  const uint64_t overlap = config->fft_size - config->hop_size;
  DfState state{
      .window = vorbis_window(config->fft_size),
      .erb_widths = std::move(*widths),
      .analysis_mem = std::vector<float>(overlap, 0.0f),
      .synthesis_mem = std::vector<float>(overlap, 0.0f),
      .mean_norm = {},
      .unit_norm = {},
      .fft = std::move(*fft),
      .frame_size = config->hop_size,
      .window_size = config->fft_size,
      .wnorm = 1.0f / static_cast<float>(config->fft_size * config->fft_size / (2 * config->hop_size)),
      .alpha = *alpha,
  };
  // The normalisation states are set here and reset again at the start of each enhance_chunk.
  state.init_norm_states(config->nb_df);

  // The sessions are created now, so that a model the runtime cannot load fails the load.
  inference.drop_sessions();
  Result<void> sessions = inference.with_audio_sessions(
      archive, artifact->encoder, artifact->erb_decoder, artifact->df_decoder,
      [](Ort::Session&, Ort::Session&, Ort::Session&) -> Result<void> { return {}; });
  if (!sessions) return fail(std::move(sessions.error()));
  return Dfn3Engine(std::move(*artifact), archive, *config, std::move(state));
}

// All streaming state is reset first, so each call starts from the same initial state. The chunk
// joins in denoise_full_strength rely on this.
Result<std::vector<float>> Dfn3Engine::enhance_chunk(inference::InferenceEngine& inference,
                                                     std::span<const float> x, const CancelCheck& cancel) {
  if (cancel && cancel()) return fail(cancelled());
  DfState& st = state_;
  const DfConfig& c = config_;
  std::ranges::fill(st.analysis_mem, 0.0f);
  std::ranges::fill(st.synthesis_mem, 0.0f);
  st.init_norm_states(c.nb_df);

  const uint64_t n = x.size();
  const uint64_t fft_size = c.fft_size, hop = c.hop_size, overlap = fft_size - hop;
  const uint64_t bins = fft_size / 2 + 1, nb_erb = c.nb_erb, nb_df = c.nb_df;
  // The frame count covers the input plus enough zeros to flush the delay. For example, n 48000,
  // fft 960 and hop 480 give 102 frames.
  const uint64_t frames = (n + fft_size) / hop;
  const float alpha = st.alpha;
  const std::vector<float>& w = st.window;

  // Every frame's spectrum stays for the deep filter, which looks at neighbouring frames.
  std::vector<C32> spectra(frames * bins);
  std::vector<float> erb_rows(frames * nb_erb);
  std::vector<float> spec_rows(frames * 2 * nb_df);
  std::vector<float> buf(fft_size);
  uint64_t counter = 0;
  // The counter is shared by the analysis and synthesis loops, so cancellation is asked once per
  // kCancelEverySamples of frame advance across both.
  auto due_check = [&]() -> bool {
    if (counter < kCancelEverySamples) return false;
    counter = 0;
    return cancel && cancel();
  };

  for (uint64_t t = 0; t < frames; ++t) {
    if (due_check()) return fail(cancelled());
    // Frame t is hop samples of the input followed by fft_size zeros.
    auto sample = [&](uint64_t j) { return t * hop + j < n ? x[t * hop + j] : 0.0f; };
    // The window applies to the remembered overlap followed by the new hop samples. The memory
    // then shifts left by one hop and takes the new samples at its end.
    for (uint64_t j = 0; j < overlap; ++j) buf[j] = st.analysis_mem[j] * w[j];
    for (uint64_t j = 0; j < hop; ++j) buf[overlap + j] = sample(j) * w[overlap + j];
    // When overlap equals hop, the new samples replace the whole memory, so no shift is needed.
    if (overlap > hop)
      std::copy(st.analysis_mem.begin() + hop, st.analysis_mem.end(), st.analysis_mem.begin());
    for (uint64_t j = 0; j < hop; ++j) st.analysis_mem[overlap - hop + j] = sample(j);

    const std::span<C32> spectrum(spectra.data() + t * bins, bins);
    st.fft.forward(buf, spectrum);
    for (C32& v : spectrum) v *= st.wnorm;

    // ERB bands take consecutive bins from bin 0 upward, each `width` bins wide.
    uint64_t bin = 0;
    for (uint64_t b = 0; b < nb_erb; ++b) {
      const uint64_t width = st.erb_widths[b];
      float power = 0.0f;
      if (width > 0) {
        const float k = 1.0f / static_cast<float>(width);
        for (uint64_t end = bin + width; bin < end; ++bin) {
          power +=
              k * (spectrum[bin].real() * spectrum[bin].real() + spectrum[bin].imag() * spectrum[bin].imag());
        }
      }
      // The offset makes zero power give -100 dB rather than -infinity.
      const float e = 10.0f * std::log10(power + 1e-10f);
      // Exponential smoothing: each frame moves the band's running mean a fraction 1 - alpha
      // toward the new level.
      st.mean_norm[b] = e * (1.0f - alpha) + st.mean_norm[b] * alpha;
      erb_rows[t * nb_erb + b] = (e - st.mean_norm[b]) / 40.0f;
    }
    float* row = spec_rows.data() + t * 2 * nb_df;
    for (uint64_t k = 0; k < nb_df; ++k) {
      // The running magnitude is smoothed the same way. The real and imaginary features are
      // divided by its square root.
      st.unit_norm[k] = std::abs(spectrum[k]) * (1.0f - alpha) + st.unit_norm[k] * alpha;
      const float root = std::sqrt(st.unit_norm[k]);
      row[k] = spectrum[k].real() / root;
      row[nb_df + k] = spectrum[k].imag() / root;
    }
    counter += hop;
  }

  pad_conv_lookahead(erb_rows, nb_erb, c.conv_lookahead);
  pad_conv_lookahead(spec_rows, 2 * nb_df, c.conv_lookahead);
  const auto t_dim = static_cast<int64_t>(frames);
  // The ERB features are already frame-major, which is the [1, 1, T, nb_erb] layout.
  const OrtTensor feat_erb{{1, 1, t_dim, static_cast<int64_t>(nb_erb)}, std::move(erb_rows)};
  // spec_rows holds each frame's nb_df real values then its nb_df imaginary ones. feat_spec is
  // planar instead: all real rows first, then all imaginary rows.
  OrtTensor feat_spec{{1, 2, t_dim, static_cast<int64_t>(nb_df)}, std::vector<float>(frames * 2 * nb_df)};
  for (uint64_t t = 0; t < frames; ++t) {
    for (uint64_t k = 0; k < nb_df; ++k) {
      feat_spec.data[t * nb_df + k] = spec_rows[t * 2 * nb_df + k];
      feat_spec.data[frames * nb_df + t * nb_df + k] = spec_rows[t * 2 * nb_df + nb_df + k];
    }
  }
  // Assigning an empty vector frees the interleaved copy before the model runs.
  spec_rows = {};

  Result<Decoded> decoded = inference.with_audio_sessions(
      archive_, artifact_.encoder, artifact_.erb_decoder, artifact_.df_decoder,
      [&](Ort::Session& encoder, Ort::Session& erb_decoder, Ort::Session& df_decoder) -> Result<Decoded> {
        Result<EncOutputs> enc =
            with_termination(cancel, [&](Ort::RunOptions& options) -> Result<EncOutputs> {
              // These names must match the model's input and output names. The outputs come back
              // in this order, which the slots below follow.
              static constexpr std::array<const char*, 2> kInputs{"feat_erb", "feat_spec"};
              static constexpr std::array<const char*, 6> kOutputs{"e0", "e1", "e2", "e3", "emb", "c0"};
              const std::array<const OrtTensor*, 2> inputs{&feat_erb, &feat_spec};
              Result<std::vector<Ort::Value>> out = run_session(encoder, options, kInputs, inputs, kOutputs);
              if (!out) return fail(std::move(out.error()));
              EncOutputs e;
              OrtTensor* slots[] = {&e.e0, &e.e1, &e.e2, &e.e3, &e.emb, &e.c0};
              for (size_t i = 0; i < kOutputs.size(); ++i) {
                Result<OrtTensor> tensor = extract_tensor((*out)[i]);
                if (!tensor) return fail(std::move(tensor.error()));
                *slots[i] = std::move(*tensor);
              }
              return e;
            });
        if (!enc) return fail(std::move(enc.error()));

        Decoded result;
        Result<std::vector<float>> masks =
            with_termination(cancel, [&](Ort::RunOptions& options) -> Result<std::vector<float>> {
              static constexpr std::array<const char*, 5> kInputs{"emb", "e3", "e2", "e1", "e0"};
              static constexpr std::array<const char*, 1> kOutputs{"m"};
              const std::array<const OrtTensor*, 5> inputs{&enc->emb, &enc->e3, &enc->e2, &enc->e1, &enc->e0};
              Result<std::vector<Ort::Value>> out =
                  run_session(erb_decoder, options, kInputs, inputs, kOutputs);
              if (!out) return fail(std::move(out.error()));
              Result<OrtTensor> mask = extract_tensor((*out)[0]);
              if (!mask) return fail(std::move(mask.error()));
              // Masks arrive as frame-major rows whatever layout the model used.
              Result<std::vector<float>> rows = masks_per_frame(*mask, frames, nb_erb);
              // A model that diverged would silently turn the recording into noise or silence.
              if (rows && !all_finite(*rows)) return fail(AppError::make(ErrorCode::InferenceFailed));
              return rows;
            });
        if (!masks) return fail(std::move(masks.error()));
        result.masks = std::move(*masks);

        Result<OrtTensor> coefs =
            with_termination(cancel, [&](Ort::RunOptions& options) -> Result<OrtTensor> {
              static constexpr std::array<const char*, 2> kInputs{"emb", "c0"};
              static constexpr std::array<const char*, 1> kOutputs{"coefs"};
              const std::array<const OrtTensor*, 2> inputs{&enc->emb, &enc->c0};
              Result<std::vector<Ort::Value>> out =
                  run_session(df_decoder, options, kInputs, inputs, kOutputs);
              if (!out) return fail(std::move(out.error()));
              Result<OrtTensor> tensor = extract_tensor((*out)[0]);
              if (!tensor) return fail(std::move(tensor.error()));
              // The 128-bit product cannot overflow, and decimal() prints it in the error.
              const unsigned __int128 expected =
                  static_cast<unsigned __int128>(frames) * nb_df * c.df_order * 2;
              if (tensor->data.size() != expected) {
                return fail(AppError::internal("coefs len " + std::to_string(tensor->data.size()) +
                                               " expected " + decimal(expected) + " shape " +
                                               shape_text(tensor->shape)));
              }
              if (!all_finite(tensor->data)) return fail(AppError::make(ErrorCode::InferenceFailed));
              return tensor;
            });
        if (!coefs) return fail(std::move(coefs.error()));
        result.coefs = std::move(*coefs);
        return result;
      });
  if (!decoded) return fail(std::move(decoded.error()));

  // Synthesis.
  const bool deep_filter = nb_df + 1 < bins;
  CoefLayout layout;
  if (deep_filter) {
    Result<CoefLayout> found = CoefLayout::of(decoded->coefs.shape, nb_df, c.df_order);
    if (!found) return fail(std::move(found.error()));
    layout = *found;
  }
  const std::vector<float>& coefs = decoded->coefs.data;
  // Taps reaching past the last frame read nothing; capping the look-ahead keeps the arithmetic small.
  const auto lookahead = static_cast<int64_t>(std::min<uint64_t>(c.df_lookahead, frames + c.df_order));
  const auto order = static_cast<int64_t>(c.df_order);
  std::vector<float> o(frames * hop);
  std::vector<C32> y_spec(bins);
  std::vector<float> y(fft_size);
  // r is the part of the synthesis memory that overlaps both the old tail and the new frame. It is
  // never negative, because hop_size ≤ fft_size / 2.
  const uint64_t r = fft_size - 2 * hop;
  for (uint64_t t = 0; t < frames; ++t) {
    if (due_check()) return fail(cancelled());
    const C32* spectrum = spectra.data() + t * bins;
    const float* gains = decoded->masks.data() + t * nb_erb;
    uint64_t bin = 0;
    for (uint64_t b = 0; b < nb_erb; ++b) {
      // Each ERB gain scales every bin of its band. Because the widths add up to `bins`, the whole
      // spectrum is covered.
      for (uint64_t end = bin + st.erb_widths[b]; bin < end; ++bin) y_spec[bin] = spectrum[bin] * gains[b];
    }
    if (deep_filter) {
      for (uint64_t k = 0; k < nb_df; ++k) {
        float re = 0.0f, im = 0.0f;
        for (int64_t i = 0; i < order; ++i) {
          // Tap i reads frame t + 1 + lookahead - order + i. For example, with order 5, lookahead
          // 2 and t 10, frames 8 to 12 are read, and frames outside the input are skipped.
          const int64_t j = static_cast<int64_t>(t) + 1 + lookahead - order + i;
          if (j < 0 || j >= static_cast<int64_t>(frames)) continue;
          Result<uint64_t> at = layout.index(t, k, static_cast<uint64_t>(i));
          if (!at) return fail(std::move(at.error()));
          const float cr = coefs[*at], ci = coefs[*at + 1];
          const C32 xv = spectra[static_cast<uint64_t>(j) * bins + k];
          // Each term is the spectrum value times the conjugate of the coefficient.
          re += cr * xv.real() + ci * xv.imag();
          im += cr * xv.imag() - ci * xv.real();
        }
        // The filtered value replaces the ERB-gained one in the low nb_df bins.
        y_spec[k] = {re, im};
      }
    }
    st.fft.inverse(y_spec, y);
    for (uint64_t j = 0; j < fft_size; ++j) y[j] *= w[j];

    float* out = o.data() + t * hop;
    // Overlap-add: the first hop of the windowed frame plus the remembered tail gives this frame's
    // output.
    for (uint64_t j = 0; j < hop; ++j) out[j] = y[j] + st.synthesis_mem[j];
    if (overlap > hop)
      std::copy(st.synthesis_mem.begin() + hop, st.synthesis_mem.end(), st.synthesis_mem.begin());
    // After the shift, the first r memory slots add the frame's middle part. The last hop slots
    // take the frame's end.
    for (uint64_t j = 0; j < r; ++j) st.synthesis_mem[j] += y[hop + j];
    for (uint64_t j = 0; j < hop; ++j) st.synthesis_mem[r + j] = y[hop + r + j];
    counter += hop;
  }

  // The analysis-synthesis delay is fft_size - hop_size samples.
  if (o.size() < overlap + n) return fail(AppError::internal("dfn3 output too short"));
  return std::vector<float>(o.begin() + static_cast<ptrdiff_t>(overlap),
                            o.begin() + static_cast<ptrdiff_t>(overlap + n));
}

}  // namespace corvel::audio_dfn

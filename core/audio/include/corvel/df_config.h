// The speech denoiser's "config.ini": the signal-processing frame its models were trained with.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvel/errors.h"

namespace corvel::audio_dfn {

struct DfConfig {
  uint64_t sr = 0;                // sample rate, Hz
  uint64_t fft_size = 0;          // FFT and window length, samples
  uint64_t hop_size = 0;          // frame advance, samples
  uint64_t nb_erb = 0;            // ERB bands
  uint64_t nb_df = 0;             // deep-filtered low-frequency bins
  float norm_tau = 0.0f;          // feature normalisation time constant, seconds
  uint64_t df_order = 0;          // deep filter taps per bin
  uint64_t df_lookahead = 0;      // deep filter look-ahead, frames
  uint64_t min_nb_erb_freqs = 0;  // fewest FFT bins in one ERB band
  uint64_t conv_lookahead = 2;    // frames the model's convolutions look ahead

  bool operator==(const DfConfig&) const = default;
};

// The nine keys of section "df" (conv_lookahead stays 2). The first missing key is the internal error
// "config.ini missing df.<key>", the first unreadable one "bad <key>". No value is range-checked here.
Result<DfConfig> parse_df_config(std::string_view text);

// parse_df_config, then "conv_lookahead" of section "deepfilternet" (the last one wins; unreadable:
// "bad conv_lookahead").
Result<DfConfig> parse_df_config_full(std::string_view text);

}  // namespace corvel::audio_dfn

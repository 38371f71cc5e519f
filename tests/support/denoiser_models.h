// Speech-denoiser model archives for tests: stand-in models (tests/fixtures/models_audio.py) packed with
// a "config.ini" the way the downloaded archive holds them.
#pragma once

#include <filesystem>
#include <string>

#include "support/inference_support.h"
#include "support/tar_archive.h"
#include "support/temp_dir.h"

namespace corvel::test {

// The configuration of the published model set (48 kHz, 960-point FFT, hop 480, 32 ERB bands, 96
// deep-filtered bins, deep filter of order 5 looking 2 frames ahead).
inline const std::string kDenoiserConfig =
    "[deepfilternet]\nconv_lookahead = 2\n\n[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\n"
    "nb_df = 96\nnorm_tau = 1\ndf_order = 5\ndf_lookahead = 2\nmin_nb_erb_freqs = 2\n";

struct DenoiserSet {
  std::string encoder = "dfn3-enc.onnx";
  std::string erb_decoder = "dfn3-erb-dec-one.onnx";  // gains 1
  std::string df_decoder = "dfn3-df-dec-tap2.onnx";   // 1+0i on the tap of the current frame
  std::string config = kDenoiserConfig;
};

inline std::string file_text(const std::filesystem::path& path) { return read_file(path); }

// The set's three models and its configuration as a model archive.
inline std::string denoiser_archive(const DenoiserSet& set = {}) {
  TarBuilder tar;
  tar.add("config.ini", set.config)
      .add("enc.onnx", file_text(stand_in_model(set.encoder)))
      .add("erb_dec.onnx", file_text(stand_in_model(set.erb_decoder)))
      .add("df_dec.onnx", file_text(stand_in_model(set.df_decoder)))
      .end_blocks();
  return tar.text();
}

// Writes `name` into `dir`: the set's model archive.
inline std::filesystem::path write_denoiser_archive(const TempDir& dir, const std::string& name,
                                                    const DenoiserSet& set = {}) {
  const std::filesystem::path path = dir / name;
  write_file(path, denoiser_archive(set));
  return path;
}

}  // namespace corvel::test

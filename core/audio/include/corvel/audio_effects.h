// The Audio studio's model features on a whole recording: echo removal and voice separation turn the
// open recording's raw PCM working file into processed samples in memory, at the recording's own rate
// and length; the separated stems are then kept as working files of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvel/audio_pcm.h"
#include "corvel/audio_tools.h"
#include "corvel/audio_trim.h"
#include "corvel/jobs.h"
#include "corvel/types.h"

namespace corvel::inference {
class InferenceEngine;
}

namespace corvel::audio {

// The result of a separation, both interleaved like the source and as long.
struct SeparatedAudio {
  std::vector<float> vocals;
  std::vector<float> music;  // source minus vocals, position by position
};

// One cached stem: its raw PCM (the source's channels and rate), peaks file and playback WAV.
struct AudioStem {
  std::filesystem::path pcm;
  std::filesystem::path peaks;
  std::filesystem::path wav;
  bool operator==(const AudioStem&) const = default;
};

struct VocalStems {
  AudioStem vocals;
  AudioStem music;
  bool operator==(const VocalStems&) const = default;
};

// A processed recording the audio workspace keeps. Its files lie in `dir`, deleted when the last holder
// of the handle lets go.
struct ProcessedAudio {
  std::string id;          // a fresh UUID
  std::string created_at;  // RFC 3339, UTC
  std::filesystem::path pcm;
  std::filesystem::path peaks;
  std::filesystem::path wav;
  std::vector<TrimPause> pauses;    // a trim result's pauses; empty otherwise
  std::optional<VocalStems> stems;  // both stems of a separation
  std::shared_ptr<const WorkingFolder> dir;
  FeatureOptions options;
};

// Receives a count of interleaved source samples done. The pipeline never looks at what it does;
// cancellation reaches the pipelines only through the cancel flag.
using SampleProgress = std::function<void(uint64_t)>;

// The denoiser's blend with the input by strength: light 0.35, medium 0.65, full 1.0.
float denoise_gain(Strength strength);

// Speech denoise, channel by channel at 48 kHz: the source's layout and length.
JobResult<std::vector<float>> denoise_pcm(const AudioTools& tools, inference::InferenceEngine& engine,
                                          const std::filesystem::path& model_path,
                                          const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                          uint32_t channels, Strength strength, const CancelFlag& cancel,
                                          const SampleProgress& progress);

// Echo removal on the mono mix, 16 kHz into the dereverb engine and 48 kHz out: one sample per source
// frame, at the source's rate.
JobResult<std::vector<float>> dereverb_pcm(const AudioTools& tools, inference::InferenceEngine& engine,
                                           const std::filesystem::path& model_path,
                                           const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                           uint32_t channels, const CancelFlag& cancel,
                                           const SampleProgress& progress);

// Separation of the voice at 44.1 kHz (a mono source is given to the engine twice); both results have
// the source's layout and length. Channels other than 1 or 2: internal "invalid separation channels".
JobResult<SeparatedAudio> vocals_pcm(const AudioTools& tools, inference::InferenceEngine& engine,
                                     const std::filesystem::path& model_path,
                                     const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                     uint32_t channels, const CancelFlag& cancel,
                                     const SampleProgress& progress);

// Every mono sample once per channel, interleaved. Channels other than 1 or 2: internal "invalid echo
// export channels".
JobResult<std::vector<float>> duplicate_mono(std::span<const float> mono, uint32_t channels,
                                             const CancelFlag& cancel);

// Keeps both stems of a separation in a new "audio-vocals-" folder of `temp_dir`: "vocals.pcm",
// "vocals-peaks.json" and its picture, "vocals.wav", then the same for "music". The record plays the
// music stem; the voice is reached through `stems`. Any failure removes the folder at once.
JobResult<ProcessedAudio> cache_vocals(const AudioTools& tools, const SeparatedAudio& separated,
                                       uint32_t sample_rate, uint32_t channels, const FeatureOptions& options,
                                       const std::filesystem::path& temp_dir, const CancelFlag& cancel);

}  // namespace corvel::audio

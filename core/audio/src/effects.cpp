// The echo-removal and separation pipelines: the recording goes to the model's rate, through its engine
// and back to its own rate and length. Whole recordings are held in memory (a two-hour 96 kHz stereo
// recording is 5.5 GB per copy), so every intermediate is released as soon as the next step has it.
#include <algorithm>
#include <utility>

#include "corvel/audio_demucs.h"
#include "corvel/audio_effects.h"
#include "corvel/audio_sidon.h"
#include "corvel/denoiser.h"
#include "corvel/inference.h"

namespace corvel::audio {
namespace {

// The model rates: the denoiser runs at 48 kHz, the dereverberation model takes 16 kHz and returns
// 48 kHz, and separation runs at 44.1 kHz. Each recording is resampled to these rates and back.
constexpr uint32_t kDenoiseRate = 48'000;
constexpr uint32_t kDereverbInputRate = 16'000;
constexpr uint32_t kDereverbOutputRate = 48'000;
constexpr uint32_t kSeparationRate = 44'100;

// The folder that holds the working file, where resampling makes its own scratch folders.
std::filesystem::path base_folder(const std::filesystem::path& pcm_path) {
  const std::filesystem::path parent = pcm_path.parent_path();
  // A bare file name has an empty parent, so the scratch folders then go in the current directory.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// An engine error is the cancelled outcome when the flag is set as it comes back.
std::unexpected<JobFailure> engine_failure(AppError error, const CancelFlag& cancel) {
  // The flag is read after the engine returns, so an error caused by stopping the run is reported
  // as cancelled rather than failed.
  if (is_cancelled(cancel)) return job_cancelled();
  return job_failed(std::move(error));
}

// Engine progress in `engine_done` of `engine_total` model-rate samples, as interleaved source samples.
uint64_t source_units(uint64_t engine_done, size_t engine_total, uint64_t source_total) {
  // The max with 1 keeps an empty engine input from dividing by zero. Example: 8000 of 16000 model
  // samples done, with 960000 source samples, gives 0.5 × 960000 = 480000.
  const double fraction =
      static_cast<double>(engine_done) / static_cast<double>(std::max<size_t>(engine_total, 1));
  return static_cast<uint64_t>(fraction * static_cast<double>(source_total));
}

// Swapping with an empty vector frees the buffer, where clear() would keep the capacity allocated.
void release(std::vector<float>& samples) { std::vector<float>().swap(samples); }

// Cut or pad with zeros to exactly `frames` samples.
void fit(std::vector<float>& samples, size_t frames) {
  samples.resize(frames, 0.0f);
  // After a cut, this asks for the unused capacity back.
  samples.shrink_to_fit();
}

// Channel c of interleaved samples, block by block.
JobResult<std::vector<float>> take_channel(std::span<const float> interleaved, uint32_t channels, uint32_t c,
                                           const CancelFlag& cancel) {
  // A trailing partial frame is dropped by the integer division.
  const size_t frames = interleaved.size() / channels;
  std::vector<float> channel(frames);
  // The cancel flag is read once per kCancelBlock frames, not once per sample.
  for (size_t block = 0; block < frames; block += kCancelBlock) {
    if (is_cancelled(cancel)) return job_cancelled();
    const size_t end = std::min(frames, block + kCancelBlock);
    for (size_t i = block; i < end; ++i) channel[i] = interleaved[i * channels + c];
  }
  return channel;
}

}  // namespace

float denoise_gain(Strength strength) {
  static constexpr float kGains[] = {0.35f, 0.65f, 1.0f};
  // The strength's value indexes the table directly, so it must be 0, 1 or 2; the strongest
  // setting applies the full gain.
  return kGains[static_cast<size_t>(strength)];
}

JobResult<std::vector<float>> denoise_pcm(const AudioTools& tools, inference::InferenceEngine& engine,
                                          const std::filesystem::path& model_path,
                                          const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                          uint32_t channels, Strength strength, const CancelFlag& cancel,
                                          const SampleProgress& progress) {
  JobResult<std::vector<float>> source = read_pcm_f32_cancellable(pcm_path, channels, cancel);
  // Read errors, including a cancel during the read, are passed on unchanged.
  if (!source) return std::unexpected(std::move(source.error()));
  const size_t frames = source->size() / channels;
  // Zero-filled, so frames that a resampled channel comes back too short to cover stay silent.
  std::vector<float> result(source->size(), 0.0f);

  // A failed load is passed on as it is, whatever the flag says.
  Result<audio_dfn::Dfn3Engine> denoiser = audio_dfn::Dfn3Engine::load(engine, model_path);
  if (!denoiser) return job_failed(std::move(denoiser.error()));
  const float gain = denoise_gain(strength);
  const std::filesystem::path scratch = base_folder(pcm_path);
  const audio_dfn::CancelCheck check = [&cancel] { return is_cancelled(cancel); };
  uint64_t reported = 0;
  auto report = [&](uint64_t units) {
    // Progress only moves forward: a value at or below the last one reported is dropped.
    if (units <= reported) return;
    reported = units;
    if (progress) progress(units);
  };

  for (uint32_t c = 0; c < channels; ++c) {
    if (is_cancelled(cancel)) return job_cancelled();
    JobResult<std::vector<float>> channel = take_channel(*source, channels, c, cancel);
    if (!channel) return std::unexpected(std::move(channel.error()));
    // Each channel is handled alone: taken out, brought to 48 kHz, denoised and brought back. Each
    // step's input is released once its output exists, so only a few single-channel copies sit
    // beside the source and the result.
    JobResult<std::vector<float>> at_48k =
        resample_channel(tools.ffmpeg, *channel, sample_rate, kDenoiseRate, cancel, scratch);
    if (!at_48k) return std::unexpected(std::move(at_48k.error()));
    release(*channel);
    if (is_cancelled(cancel)) return job_cancelled();

    Result<std::vector<float>> denoised = audio_dfn::denoise_48k(
        engine, *denoiser, *at_48k, check,
        [&](float x) {
          // Units are interleaved source samples: channel c's fraction x is added to c whole
          // channels. Example: two channels of 1000 frames, c = 1 and x = 0.5 give 1500 of 2000.
          report(static_cast<uint64_t>((static_cast<double>(c) + static_cast<double>(x)) *
                                       static_cast<double>(frames)));
        },
        gain);
    if (!denoised) return engine_failure(std::move(denoised.error()), cancel);
    // The engine's output may be longer than its input, so it is cut to the 48 kHz input length
    // before resampling back.
    denoised->resize(std::min(denoised->size(), at_48k->size()));
    release(*at_48k);

    JobResult<std::vector<float>> back =
        resample_channel(tools.ffmpeg, *denoised, kDenoiseRate, sample_rate, cancel, scratch);
    if (!back) return std::unexpected(std::move(back.error()));
    release(*denoised);
    if (is_cancelled(cancel)) return job_cancelled();
    // The resampled channel may differ from the source length; only the overlap is written.
    const size_t written = std::min(frames, back->size());
    for (size_t i = 0; i < written; ++i) {
      if (i % kCancelBlock == 0 && is_cancelled(cancel)) return job_cancelled();
      result[c + i * channels] = (*back)[i];
    }
    // Marks channel c as done even if the engine's last fraction fell short of 1.
    report(static_cast<uint64_t>(c + 1) * frames);
  }
  return result;
}

JobResult<std::vector<float>> dereverb_pcm(const AudioTools& tools, inference::InferenceEngine& engine,
                                           const std::filesystem::path& model_path,
                                           const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                           uint32_t channels, const CancelFlag& cancel,
                                           const SampleProgress& progress) {
  if (is_cancelled(cancel)) return job_cancelled();
  JobResult<std::vector<float>> source = read_pcm_f32_cancellable(pcm_path, channels, cancel);
  if (!source) return std::unexpected(std::move(source.error()));
  // The interleaved count sets the progress scale, so this reports in the same units as denoising
  // even though it works on one mixed channel.
  const uint64_t source_total = source->size();
  // One channel is its own mono mix: the recording is moved on, not copied.
  std::vector<float> mono;
  if (channels == 1) {
    mono = std::move(*source);
  } else {
    JobResult<std::vector<float>> mixed = mono_mix_cancellable(*source, channels, cancel);
    if (!mixed) return std::unexpected(std::move(mixed.error()));
    mono = std::move(*mixed);
  }
  // Frees whatever the moved-from or mixed-from buffer still holds before resampling allocates
  // more.
  release(*source);
  // This frame count is the length the final output is fitted to.
  const size_t frames = mono.size();

  const std::filesystem::path scratch = base_folder(pcm_path);
  JobResult<std::vector<float>> at_16k =
      resample_channel(tools.ffmpeg, mono, sample_rate, kDereverbInputRate, cancel, scratch);
  if (!at_16k) return std::unexpected(std::move(at_16k.error()));
  release(mono);
  if (is_cancelled(cancel)) return job_cancelled();

  // The model loads only once the 16 kHz input is ready; unlike the denoiser's load, an error here
  // is reported as cancelled if the flag is set.
  Result<audio_sidon::SidonEngine> sidon = audio_sidon::SidonEngine::load(engine, model_path);
  if (!sidon) return engine_failure(std::move(sidon.error()), cancel);
  if (is_cancelled(cancel)) {
    // Cancelled while the sessions were being made: they are not kept for a run that will not happen.
    engine.drop_sessions();
    return job_cancelled();
  }

  // Taken before the run, so the progress callback keeps a fixed total.
  const size_t length_16k = at_16k->size();
  const audio_sidon::CancelCheck check = [&cancel] { return is_cancelled(cancel); };
  Result<std::vector<float>> at_48k =
      audio_sidon::dereverb_16k(engine, *sidon, *at_16k, check, [&](uint64_t done) {
        if (progress) progress(source_units(done, length_16k, source_total));
      });
  if (!at_48k) return engine_failure(std::move(at_48k.error()), cancel);
  // The 16 kHz input is released only once the 48 kHz output exists.
  release(*at_16k);

  JobResult<std::vector<float>> result =
      resample_channel(tools.ffmpeg, *at_48k, kDereverbOutputRate, sample_rate, cancel, scratch);
  if (!result) return std::unexpected(std::move(result.error()));
  release(*at_48k);
  // After going back to the source rate, the mono output is cut or padded to the source's frame
  // count, so it lines up with the recording.
  fit(*result, frames);
  if (is_cancelled(cancel)) return job_cancelled();
  return result;
}

JobResult<SeparatedAudio> vocals_pcm(const AudioTools& tools, inference::InferenceEngine& engine,
                                     const std::filesystem::path& model_path,
                                     const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                     uint32_t channels, const CancelFlag& cancel,
                                     const SampleProgress& progress) {
  if (is_cancelled(cancel)) return job_cancelled();
  // The model takes a fixed pair of channels, and `model_rate` only has room for two.
  if (channels != 1 && channels != 2) return job_failed(AppError::internal("invalid separation channels"));
  JobResult<std::vector<float>> source = read_pcm_f32_cancellable(pcm_path, channels, cancel);
  if (!source) return std::unexpected(std::move(source.error()));
  const size_t frames = source->size() / channels;
  const uint64_t source_total = source->size();
  const std::filesystem::path scratch = base_folder(pcm_path);

  // Both channels at 44.1 kHz; a mono source gets a copy of its one channel.
  std::vector<float> model_rate[2];
  for (uint32_t c = 0; c < channels; ++c) {
    JobResult<std::vector<float>> channel = take_channel(*source, channels, c, cancel);
    if (!channel) return std::unexpected(std::move(channel.error()));
    JobResult<std::vector<float>> resampled =
        resample_channel(tools.ffmpeg, *channel, sample_rate, kSeparationRate, cancel, scratch);
    if (!resampled) return std::unexpected(std::move(resampled.error()));
    model_rate[c] = std::move(*resampled);
  }
  if (channels == 1) {
    // The model needs both channel inputs, so a mono source is sent as identical left and right.
    JobResult<std::vector<float>> copy = copy_pcm_cancellable(model_rate[0], cancel);
    if (!copy) return std::unexpected(std::move(copy.error()));
    model_rate[1] = std::move(*copy);
  }

  // Progress uses the first channel's 44.1 kHz length as its total.
  const size_t length_44k = model_rate[0].size();
  const audio_demucs::CancelCheck check = [&cancel] { return is_cancelled(cancel); };
  auto separated = audio_demucs::separate_44100(engine, model_path, model_rate[0], model_rate[1], check,
                                                [&](uint64_t done) {
                                                  if (progress) {
                                                    progress(source_units(done, length_44k, source_total));
                                                  }
                                                });
  if (!separated) return engine_failure(std::move(separated.error()), cancel);
  release(model_rate[0]);
  release(model_rate[1]);
  std::vector<float> voice[2] = {std::move(separated->first), std::move(separated->second)};

  if (channels == 1) {
    // The voice of a mono source is the mean of the two separated channels.
    const size_t shorter = std::min(voice[0].size(), voice[1].size());
    // Both channels are cut to the shorter length, so the averaging loop reads only valid indices
    // of each.
    voice[0].resize(shorter);
    for (size_t block = 0; block < shorter; block += kCancelBlock) {
      if (is_cancelled(cancel)) return job_cancelled();
      const size_t end = std::min(shorter, block + kCancelBlock);
      for (size_t i = block; i < end; ++i) voice[0][i] = (voice[0][i] + voice[1][i]) * 0.5f;
    }
    release(voice[1]);
  }

  SeparatedAudio out;
  // Sized from the source's interleaved count before the source buffer is moved away below.
  // Because fit makes each channel supply exactly `frames` values, every slot is written.
  out.vocals.assign(source->size(), 0.0f);
  for (uint32_t c = 0; c < channels; ++c) {
    JobResult<std::vector<float>> back =
        resample_channel(tools.ffmpeg, voice[c], kSeparationRate, sample_rate, cancel, scratch);
    if (!back) return std::unexpected(std::move(back.error()));
    release(voice[c]);
    fit(*back, frames);
    for (size_t i = 0; i < frames; ++i) {
      if (i % kCancelBlock == 0 && is_cancelled(cancel)) return job_cancelled();
      out.vocals[c + i * channels] = (*back)[i];
    }
  }

  // Everything else: the source minus the voice, computed in the source's own buffer.
  out.music = std::move(*source);
  // Vocals and music have the same length, so each music sample has its vocal sample to subtract;
  // vocals plus music gives back the source, up to float rounding.
  for (size_t block = 0; block < out.music.size(); block += kCancelBlock) {
    if (is_cancelled(cancel)) return job_cancelled();
    const size_t end = std::min(out.music.size(), block + kCancelBlock);
    for (size_t i = block; i < end; ++i) out.music[i] -= out.vocals[i];
  }
  return out;
}

JobResult<std::vector<float>> duplicate_mono(std::span<const float> mono, uint32_t channels,
                                             const CancelFlag& cancel) {
  // Only mono and stereo exports are produced.
  if (channels != 1 && channels != 2) return job_failed(AppError::internal("invalid echo export channels"));
  std::vector<float> out;
  // Reserved once, so the inserts never reallocate.
  out.reserve(mono.size() * channels);
  for (size_t block = 0; block < mono.size(); block += kCancelBlock) {
    if (is_cancelled(cancel)) return job_cancelled();
    const size_t end = std::min(mono.size(), block + kCancelBlock);
    // Each mono sample is repeated once per channel: [a, b] with two channels becomes [a, a, b,
    // b].
    for (size_t i = block; i < end; ++i) out.insert(out.end(), channels, mono[i]);
  }
  return out;
}

}  // namespace corvel::audio

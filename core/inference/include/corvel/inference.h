// The inference engine: the one ONNX Runtime environment of the process, the table of loaded model
// sessions (one model family at a time), session options per model, and model runs that a job's cancel
// flag stops within milliseconds.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvel/errors.h"
#include "corvel/jobs_records.h"
#include "corvel/models.h"

namespace corvel::inference {

// Counts image and video model runs.
class InferenceCounter {
 public:
  virtual ~InferenceCounter() = default;
  virtual void increment() = 0;
  virtual uint64_t count() const = 0;
  virtual void reset() = 0;
};

// The counter the processing engine hands to the engine: a shared atomic, relaxed ordering.
class AtomicInferenceCounter final : public InferenceCounter {
 public:
  explicit AtomicInferenceCounter(std::shared_ptr<std::atomic<uint64_t>> value);
  void increment() override;
  uint64_t count() const override;
  void reset() override;

 private:
  std::shared_ptr<std::atomic<uint64_t>> value_;
};

// Which Core ML compute units a model is compiled for on the Mac; Cpu means no Core ML at all.
enum class ComputeProfile { Cpu, CpuAndNeuralEngine, CpuAndGpu };

ComputeProfile mac_model_profile(std::string_view model_id);
// "mlprogram-cpuandneuralengine", "mlprogram-cpuandgpu"; empty for Cpu.
std::string_view profile_text(ComputeProfile profile);
// "CPUAndNeuralEngine", "CPUAndGPU"; empty for Cpu.
std::string_view compute_units(ComputeProfile profile);

// The size a whole-frame session is built for (named dimensions "w" and "h").
struct Dimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// cache_base/"coreml"/model id/profile text, the profile text followed by "-WxH" for a frame session.
std::filesystem::path coreml_cache_folder(const std::filesystem::path& cache_base, std::string_view model_id,
                                          ComputeProfile profile, std::optional<Dimensions> dimensions);

enum class Execution { Cpu, CoreMl };

struct ProviderEntry {
  std::string name;                                          // "CoreML" or "CPU"
  std::vector<std::pair<std::string, std::string>> options;  // provider options, in order
  bool operator==(const ProviderEntry&) const = default;
};

// Every option a model's session is created with. A pure value, so that both branches (CPU and Core ML)
// can be checked here even though only the CPU branch runs on this platform.
struct SessionPlan {
  Execution execution = Execution::Cpu;
  OrtExecutionProviderDevicePolicy policy = OrtExecutionProviderDevicePolicy_PREFER_CPU;
  GraphOptimizationLevel optimization = ORT_ENABLE_LAYOUT;
  std::vector<std::pair<std::string, int64_t>> dimension_overrides;  // "w" then "h"
  std::optional<bool> memory_pattern;                                // none: the runtime's default
  std::optional<int> intra_op_threads;                               // none: the runtime's default
  std::vector<ProviderEntry> providers;                              // "CPU" always has its arena off
  bool operator==(const SessionPlan&) const = default;
};

SessionPlan plan_session(std::string_view model_id, std::optional<Dimensions> dimensions, bool cpu_only,
                         bool coreml_available, const std::filesystem::path& coreml_cache);

// The allocator step the program takes first thing at start-up (a restart with the allocator's large
// cache off on the Mac; nothing to do on Linux). An error is fatal with kMemoryPolicyFailure.
std::expected<void, std::error_code> prepare_macos_memory_policy();
inline constexpr std::string_view kMemoryPolicyFailure =
    "Corvel Studio could not configure its memory allocator";

// The image/video session table keys: the model id for tiles, "<id>@<W>x<H>" for whole frames.
std::string frame_session_key(std::string_view model_id, Dimensions dimensions);

struct AudioDenoiseSessions {
  Ort::Session encoder{nullptr};
  Ort::Session erb_decoder{nullptr};
  Ort::Session df_decoder{nullptr};
};
struct DereverbSessions {
  Ort::Session encoder{nullptr};
  Ort::Session decoder{nullptr};
};

// The loaded sessions. At most one family is resident: one image/video session, or one audio family.
struct ModelSessions {
  std::optional<std::pair<std::filesystem::path, AudioDenoiseSessions>> dfn3;
  std::optional<std::pair<std::filesystem::path, DereverbSessions>> sidon;
  std::optional<std::pair<std::filesystem::path, Ort::Session>> demucs;
  std::map<std::string, Ort::Session> image_sessions;

  void release_audio();
  void clear();
};

class InferenceEngine {
 public:
  // Shares the process-wide environment (created on first use). `coreml_cache` is the cache directory.
  static Result<std::shared_ptr<InferenceEngine>> create(bool cpu_only, std::filesystem::path coreml_cache,
                                                         std::shared_ptr<InferenceCounter> counter);
  ~InferenceEngine();
  InferenceEngine(const InferenceEngine&) = delete;
  InferenceEngine& operator=(const InferenceEngine&) = delete;

  // The one place where session options are set. Errors go through models::map_load_error.
  Result<Ort::SessionOptions> prepare_session_builder(std::string_view model_id,
                                                      std::optional<Dimensions> dimensions,
                                                      const std::filesystem::path& model_path) const;
  Result<Ort::Session> create_session_with_dimensions(std::string_view model_id,
                                                      const std::filesystem::path& model_path,
                                                      std::optional<Dimensions> dimensions) const;
  // A member of a model archive; a damaged member deletes the whole archive.
  Result<Ort::Session> create_session_from_bytes(std::string_view model_id, std::span<const std::byte> model,
                                                 const std::filesystem::path& archive_path) const;

  // One run of an image model on a square tile of edge `tile`: `input` is 3*tile*tile floats, planar RGB.
  // With `sigma` the inputs are named "input" and "sigma"; without, the tile goes to the first input.
  // The control's loading notice is called right before the session has to be created. Returns output 0
  // as floats; a run stopped through the control's cancel flag is the internal error "cancelled".
  Result<std::vector<float>> run_tile(std::string_view model_id, const std::filesystem::path& model_path,
                                      uint32_t tile, std::span<const float> input, std::optional<float> sigma,
                                      const RunControl& control);
  // One run of a whole-frame model on width*height pixels (the session is built for that size).
  Result<std::vector<float>> run_frame(std::string_view model_id, const std::filesystem::path& model_path,
                                       uint32_t width, uint32_t height, std::span<const float> input,
                                       const RunControl& control);

  // A failed run: E_GPU_MEMORY when the runtime ran out of memory, else E_INFERENCE_FAILED; no detail.
  static AppError map_run_error(std::string_view text);

  // The audio families: make the family loaded from `archive_path` (or `model_path`) resident and hand its
  // sessions to `callback`, under the session lock. The callback returns Result<T>; an error empties the
  // table. Model bytes are given in the order encoder, ERB decoder, deep-filter decoder (or encoder,
  // decoder).
  template <typename F>
  auto with_audio_sessions(const std::filesystem::path& archive_path, std::span<const std::byte> encoder,
                           std::span<const std::byte> erb_decoder, std::span<const std::byte> df_decoder,
                           F&& callback) {
    return call_family<std::invoke_result_t<F, Ort::Session&, Ort::Session&, Ort::Session&>>([&](auto& out) {
      return audio_family(
          archive_path, encoder, erb_decoder, df_decoder,
          [&](Ort::Session& a, Ort::Session& b, Ort::Session& c) { return keep(out, callback(a, b, c)); });
    });
  }
  template <typename F>
  auto with_sidon_sessions(const std::filesystem::path& archive_path, std::span<const std::byte> encoder,
                           std::span<const std::byte> decoder, F&& callback) {
    return call_family<std::invoke_result_t<F, Ort::Session&, Ort::Session&>>([&](auto& out) {
      return sidon_family(archive_path, encoder, decoder,
                          [&](Ort::Session& a, Ort::Session& b) { return keep(out, callback(a, b)); });
    });
  }
  template <typename F>
  auto with_demucs_session(const std::filesystem::path& model_path, F&& callback) {
    return call_family<std::invoke_result_t<F, Ort::Session&>>([&](auto& out) {
      return demucs_family(model_path, [&](Ort::Session& s) { return keep(out, callback(s)); });
    });
  }

  // Empties the whole session table (a preview or export that failed or was cancelled).
  void drop_sessions();

  // The manifest's output scale of a model; 4 for an id the manifest does not list.
  static uint32_t model_scale(const models::Manifest& manifest, std::string_view model_id);

  // What is loaded right now, and how many sessions have been created so far (for tests and logs).
  struct Resident {
    bool dfn3 = false;
    bool sidon = false;
    bool demucs = false;
    std::vector<std::string> image_keys;
    bool operator==(const Resident&) const = default;
  };
  Resident resident() const;
  uint64_t sessions_created() const;
  const Ort::Env& environment() const;

 private:
  InferenceEngine(bool cpu_only, std::filesystem::path coreml_cache, Ort::Env* environment,
                  std::shared_ptr<InferenceCounter> counter);

  // One model run: the session `key` (built with `overrides`) on an input of `size` pixels.
  struct RunInput {
    std::string_view model_id;
    std::string key;
    const std::filesystem::path& model_path;
    Dimensions size;
    std::optional<Dimensions> overrides;
    std::span<const float> input;
    std::optional<float> sigma;
  };
  Result<std::vector<float>> run(const RunInput& in, const RunControl& control);
  Result<std::vector<float>> run_watched(Ort::Session& session, Ort::RunOptions& run_options, Dimensions size,
                                         std::span<const float> input, std::optional<float> sigma,
                                         const std::atomic<bool>* cancel);

  using Callback3 = std::function<Result<void>(Ort::Session&, Ort::Session&, Ort::Session&)>;
  using Callback2 = std::function<Result<void>(Ort::Session&, Ort::Session&)>;
  using Callback1 = std::function<Result<void>(Ort::Session&)>;
  Result<void> audio_family(const std::filesystem::path& archive_path, std::span<const std::byte> encoder,
                            std::span<const std::byte> erb_decoder, std::span<const std::byte> df_decoder,
                            const Callback3& callback);
  Result<void> sidon_family(const std::filesystem::path& archive_path, std::span<const std::byte> encoder,
                            std::span<const std::byte> decoder, const Callback2& callback);
  Result<void> demucs_family(const std::filesystem::path& model_path, const Callback1& callback);

  // The callback's own result travels beside the type-erased family call.
  template <typename R>
  static Result<void> keep(std::optional<R>& out, R&& result) {
    const bool ok = result.has_value();
    out.emplace(std::move(result));
    if (ok) return {};
    return fail(out->error());
  }
  template <typename R, typename Call>
  static R call_family(Call&& call) {
    std::optional<R> out;
    Result<void> status = call(out);
    if (out) return std::move(*out);
    return std::unexpected(std::move(status.error()));
  }

  bool cpu_only_;
  std::filesystem::path coreml_cache_;
  Ort::Env* environment_;  // the process-wide environment, never released
  std::shared_ptr<InferenceCounter> counter_;
  mutable std::mutex lock_;  // guards sessions_ for whole loads, runs and family callbacks
  ModelSessions sessions_;
  mutable std::atomic<uint64_t> sessions_created_{0};
  // Runs after every session call; set only by the tests, through EngineTestAccess.
  std::function<void()> after_session_call_;

  friend struct EngineTestAccess;
};

}  // namespace corvel::inference

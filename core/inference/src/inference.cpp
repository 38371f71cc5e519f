// The inference engine: environment, session options, the session table and model runs.
#include "corvel/inference.h"

#include <cpu_provider_factory.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "corvel/platform/coreml.h"
#include "corvel/platform/memory_policy.h"
#include "corvel/platform/path_components.h"

namespace corvel::inference {
namespace {

// The one environment of the process: created once, under ORT_INIT, and never released, because
// sessions may still be alive in static objects while the process ends.
std::atomic<Ort::Env*> g_environment{nullptr};
std::mutex g_environment_init;

// ONNX Runtime carries telemetry of its own, on by default on Linux and macOS: creating the environment
// writes a device id and a queue of events about this computer (the program's path, the system, the
// processor, the memory) into the user's cache folder, and uploads the queue to the runtime's maker.
// Corvel Studio contacts no one but its own update and model servers, so it is turned off whatever the
// user's environment says. The runtime reads this variable only while the environment is being created
// (DisableTelemetryEvents comes too late: by then the files are written). This file holds the only road
// to the environment, so every program that creates one carries this step.
// It runs among the static initialisers, before main, because setenv racing a getenv is a data race: no
// thread reads the environment yet. The desktop program already has one more thread by then (the web
// view's library starts its memory scavenger in its constructor), but that thread never reads it. The
// executable's pre-initialisation array would run earlier still, yet the C library's own start-up puts
// the original environment back after it.
// False until it has run, so an environment asked for before it is refused rather than created reporting.
const bool g_runtime_telemetry_off = ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

Result<Ort::Env*> shared_environment() {
  if (Ort::Env* env = g_environment.load(std::memory_order_acquire)) return env;
  std::lock_guard guard(g_environment_init);
  if (Ort::Env* env = g_environment.load(std::memory_order_acquire)) return env;
  // Never an environment that reports: one asked for without the switch set is refused.
  if (!g_runtime_telemetry_off) {
    return fail(AppError::internal("ONNX Runtime's telemetry could not be turned off"));
  }
  try {
    auto env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "corvel");
    // Also keeps the events of later sessions from being recorded, should a runtime ignore the variable.
    env->DisableTelemetryEvents();
    g_environment.store(env.get(), std::memory_order_release);
    return env.release();
  } catch (const Ort::Exception& e) {
    return fail(AppError::internal(e.what()));
  }
}

std::string decimal(uint64_t n) { return std::to_string(n); }

// Sets every option of a session from its plan. A step the runtime refuses is a load failure of the model;
// a Core ML session that cannot register a provider runs on the providers that did register.
Result<Ort::SessionOptions> build_session_options(const SessionPlan& plan,
                                                  const std::filesystem::path& model_path) {
  try {
    Ort::SessionOptions options;
    options.SetEpSelectionPolicy(plan.policy);
    options.SetGraphOptimizationLevel(plan.optimization);
    for (const auto& [name, value] : plan.dimension_overrides) {
      options.AddFreeDimensionOverrideByName(name.c_str(), value);
    }
    if (plan.memory_pattern) {
      if (*plan.memory_pattern) {
        options.EnableMemPattern();
      } else {
        options.DisableMemPattern();
      }
    }
    if (plan.intra_op_threads) options.SetIntraOpNumThreads(*plan.intra_op_threads);
    // The CPU provider is registered with its arena flag off, but the session's own CPU memory arena
    // (EnableCpuMemArena) is left at ONNX Runtime's default, on. With it really off a tile runs 3.1-3.3
    // times slower on Linux: glibc hands every large activation fresh pages that fault again on each
    // run (about 690 MB per 512 px tile of the 2x photo model), and glibc has no counterpart of the
    // macOS allocator setting that keeps such memory low there. The arena goes back to the system when
    // the sessions are dropped.
    for (const ProviderEntry& provider : plan.providers) {
      try {
        if (provider.name == "CPU") {
          int use_arena = 0;
          for (const auto& [key, value] : provider.options) {
            if (key == "use_arena") use_arena = value == "1" ? 1 : 0;
          }
          options.AppendExecutionProvider_CPU(use_arena);
        } else {
          std::unordered_map<std::string, std::string> provider_options(provider.options.begin(),
                                                                        provider.options.end());
          options.AppendExecutionProvider(provider.name, provider_options);
        }
      } catch (const Ort::Exception&) {
        if (plan.execution == Execution::Cpu) throw;
      }
    }
    return options;
  } catch (const Ort::Exception& e) {
    return fail(models::map_load_error({e.GetOrtErrorCode(), e.what(), false}, model_path));
  }
}

// Stops a model run through its run options when the job's cancel flag is set. Lives exactly as long as
// the run: the destructor marks the run done, wakes the thread and waits for it.
class Watchdog {
 public:
  Watchdog(Ort::RunOptions& run_options, const std::atomic<bool>* cancel) : run_options_(run_options) {
    if (cancel == nullptr) return;
    try {
      thread_ = std::thread([this, cancel] { watch(*cancel); });
    } catch (const std::system_error&) {
      throw std::runtime_error("failed to spawn thread");
    }
  }
  ~Watchdog() {
    {
      std::lock_guard guard(mutex_);
      done_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch(const std::atomic<bool>& cancel) {
    if (done_.load(std::memory_order_acquire)) return;
    while (!cancel.load(std::memory_order_acquire)) {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(25),
                     [this] { return done_.load(std::memory_order_acquire); });
      if (done_.load(std::memory_order_acquire)) return;
    }
    try {
      run_options_.SetTerminate();
    } catch (const Ort::Exception&) {
      // The run then ends on its own; its result is still reported as cancelled.
    }
  }

  Ort::RunOptions& run_options_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

bool is_set(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// Makes an audio family resident (reusing it when it was loaded from the same path) and runs the callback
// on it, all under the caller's session lock.
template <typename Family, typename Load, typename Call>
Result<void> with_family(ModelSessions& table, std::optional<std::pair<std::filesystem::path, Family>>& slot,
                         const std::filesystem::path& path, Load&& load, Call&& call) {
  if (!slot || !platform::same_path(slot->first, path)) {
    table.clear();
    Result<Family> family = load();
    if (!family) return fail(std::move(family.error()));
    slot.emplace(path, std::move(*family));
  }
  Result<void> result = call(slot->second);
  if (!result) table.clear();
  return result;
}

}  // namespace

// ----- run counter -----

AtomicInferenceCounter::AtomicInferenceCounter(std::shared_ptr<std::atomic<uint64_t>> value)
    : value_(std::move(value)) {}
void AtomicInferenceCounter::increment() { value_->fetch_add(1, std::memory_order_relaxed); }
uint64_t AtomicInferenceCounter::count() const { return value_->load(std::memory_order_relaxed); }
void AtomicInferenceCounter::reset() { value_->store(0, std::memory_order_relaxed); }

// ----- execution-provider plan -----

ComputeProfile mac_model_profile(std::string_view model_id) {
  static constexpr std::pair<std::string_view, ComputeProfile> kProfiles[] = {
      {"upscale-photo-2x", ComputeProfile::CpuAndNeuralEngine},
      {"upscale-photo-4x", ComputeProfile::CpuAndGpu},
      {"upscale-video", ComputeProfile::CpuAndGpu},
      {"denoise", ComputeProfile::CpuAndNeuralEngine},
      {"deblur", ComputeProfile::CpuAndNeuralEngine},
      {"vocals-audio", ComputeProfile::CpuAndGpu},
  };
  for (const auto& [id, profile] : kProfiles) {
    if (id == model_id) return profile;
  }
  return ComputeProfile::Cpu;
}

std::string_view profile_text(ComputeProfile profile) {
  switch (profile) {
    case ComputeProfile::CpuAndNeuralEngine:
      return "mlprogram-cpuandneuralengine";
    case ComputeProfile::CpuAndGpu:
      return "mlprogram-cpuandgpu";
    case ComputeProfile::Cpu:
      break;
  }
  return "";
}

std::string_view compute_units(ComputeProfile profile) {
  switch (profile) {
    case ComputeProfile::CpuAndNeuralEngine:
      return "CPUAndNeuralEngine";
    case ComputeProfile::CpuAndGpu:
      return "CPUAndGPU";
    case ComputeProfile::Cpu:
      break;
  }
  return "";
}

std::filesystem::path coreml_cache_folder(const std::filesystem::path& cache_base, std::string_view model_id,
                                          ComputeProfile profile, std::optional<Dimensions> dimensions) {
  std::string folder(profile_text(profile));
  if (dimensions) folder += "-" + decimal(dimensions->width) + "x" + decimal(dimensions->height);
  return cache_base / "coreml" / std::string(model_id) / folder;
}

SessionPlan plan_session(std::string_view model_id, std::optional<Dimensions> dimensions, bool cpu_only,
                         bool coreml_available, const std::filesystem::path& coreml_cache) {
  SessionPlan plan;
  if (dimensions) {
    plan.dimension_overrides = {{"w", dimensions->width}, {"h", dimensions->height}};
  }
  const ProviderEntry cpu_provider{"CPU", {{"use_arena", "0"}}};
  const ComputeProfile profile = mac_model_profile(model_id);
  const bool on_cpu = cpu_only || !coreml_available || model_id == "denoise-audio" ||
                      model_id == "dereverb-audio" || profile == ComputeProfile::Cpu;
  if (on_cpu) {
    plan.execution = Execution::Cpu;
    plan.memory_pattern = false;
    plan.intra_op_threads = 4;
    plan.providers = {cpu_provider};
    return plan;
  }
  plan.execution = Execution::CoreMl;
  plan.providers = {
      ProviderEntry{"CoreML",
                    {{"ModelFormat", "MLProgram"},
                     {"MLComputeUnits", std::string(compute_units(profile))},
                     {"ModelCacheDirectory",
                      coreml_cache_folder(coreml_cache, model_id, profile, dimensions).string()}}},
      cpu_provider,
  };
  return plan;
}

std::expected<void, std::error_code> prepare_macos_memory_policy() {
  return platform::prepare_memory_policy();
}

std::string frame_session_key(std::string_view model_id, Dimensions dimensions) {
  return std::string(model_id) + "@" + decimal(dimensions.width) + "x" + decimal(dimensions.height);
}

// ----- session table -----

void ModelSessions::release_audio() {
  dfn3.reset();
  sidon.reset();
  demucs.reset();
}

void ModelSessions::clear() {
  image_sessions.clear();
  release_audio();
}

// ----- engine -----

InferenceEngine::InferenceEngine(bool cpu_only, std::filesystem::path coreml_cache, Ort::Env* environment,
                                 std::shared_ptr<InferenceCounter> counter)
    : cpu_only_(cpu_only),
      coreml_cache_(std::move(coreml_cache)),
      environment_(environment),
      counter_(std::move(counter)) {}

InferenceEngine::~InferenceEngine() = default;

Result<std::shared_ptr<InferenceEngine>> InferenceEngine::create(bool cpu_only,
                                                                 std::filesystem::path coreml_cache,
                                                                 std::shared_ptr<InferenceCounter> counter) {
  Result<Ort::Env*> environment = shared_environment();
  if (!environment) return fail(std::move(environment.error()));
  return std::shared_ptr<InferenceEngine>(
      new InferenceEngine(cpu_only, std::move(coreml_cache), *environment, std::move(counter)));
}

const Ort::Env& InferenceEngine::environment() const { return *environment_; }

Result<Ort::SessionOptions> InferenceEngine::prepare_session_builder(
    std::string_view model_id, std::optional<Dimensions> dimensions,
    const std::filesystem::path& model_path) const {
  const SessionPlan plan =
      plan_session(model_id, dimensions, cpu_only_, platform::coreml_available(), coreml_cache_);
  return build_session_options(plan, model_path);
}

Result<Ort::Session> InferenceEngine::create_session_with_dimensions(
    std::string_view model_id, const std::filesystem::path& model_path,
    std::optional<Dimensions> dimensions) const {
  Result<Ort::SessionOptions> options = prepare_session_builder(model_id, dimensions, model_path);
  if (!options) return fail(std::move(options.error()));
  std::error_code ec;
  const auto status = std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail(models::map_load_error({ORT_NO_SUCHFILE, "model file not found: " + model_path.string()},
                                       model_path));
  }
  try {
    Ort::Session session(*environment_, model_path.c_str(), *options);
    sessions_created_.fetch_add(1, std::memory_order_relaxed);
    return session;
  } catch (const Ort::Exception& e) {
    return fail(models::map_load_error({e.GetOrtErrorCode(), e.what()}, model_path));
  } catch (const std::exception& e) {
    return fail(models::map_load_error({ORT_FAIL, e.what()}, model_path));
  }
}

Result<Ort::Session> InferenceEngine::create_session_from_bytes(
    std::string_view model_id, std::span<const std::byte> model,
    const std::filesystem::path& archive_path) const {
  Result<Ort::SessionOptions> options = prepare_session_builder(model_id, std::nullopt, archive_path);
  if (!options) return fail(std::move(options.error()));
  try {
    Ort::Session session(*environment_, model.data(), model.size(), *options);
    sessions_created_.fetch_add(1, std::memory_order_relaxed);
    return session;
  } catch (const Ort::Exception& e) {
    return fail(models::map_load_error({e.GetOrtErrorCode(), e.what()}, archive_path));
  } catch (const std::exception& e) {
    return fail(models::map_load_error({ORT_FAIL, e.what()}, archive_path));
  }
}

Result<std::vector<float>> InferenceEngine::run_tile(std::string_view model_id,
                                                     const std::filesystem::path& model_path, uint32_t tile,
                                                     std::span<const float> input, std::optional<float> sigma,
                                                     const RunControl& control) {
  return run(
      {model_id, std::string(model_id), model_path, Dimensions{tile, tile}, std::nullopt, input, sigma},
      control);
}

Result<std::vector<float>> InferenceEngine::run_frame(std::string_view model_id,
                                                      const std::filesystem::path& model_path, uint32_t width,
                                                      uint32_t height, std::span<const float> input,
                                                      const RunControl& control) {
  const Dimensions size{width, height};
  return run({model_id, frame_session_key(model_id, size), model_path, size, size, input, std::nullopt},
             control);
}

Result<std::vector<float>> InferenceEngine::run(const RunInput& in, const RunControl& control) {
  const auto& [model_id, key, model_path, size, overrides, input, sigma] = in;
  const std::atomic<bool>* cancel = control.cancel;
  const uint64_t expected = 3ull * size.width * size.height;
  if (input.size() != expected) {
    return fail(
        AppError::internal("model input length " + decimal(input.size()) + " != " + decimal(expected)));
  }

  std::lock_guard guard(lock_);
  sessions_.release_audio();
  if (is_set(cancel)) return fail(AppError::internal("cancelled"));

  auto resident = sessions_.image_sessions.find(key);
  if (resident == sessions_.image_sessions.end()) {
    sessions_.image_sessions.clear();
    control.loading();
    Result<Ort::Session> session = create_session_with_dimensions(model_id, model_path, overrides);
    if (!session) return fail(std::move(session.error()));
    resident = sessions_.image_sessions.emplace(key, std::move(*session)).first;
  }
  if (counter_) counter_->increment();

  std::optional<Ort::RunOptions> run_options;
  try {
    run_options.emplace();
  } catch (const Ort::Exception& e) {
    return fail(AppError::internal(e.what()));
  }
  Result<std::vector<float>> result = run_watched(resident->second, *run_options, size, input, sigma, cancel);
  // No image or video session stays loaded after a run that failed or was cancelled.
  if (!result || is_set(cancel)) sessions_.image_sessions.clear();
  return result;
}

Result<std::vector<float>> InferenceEngine::run_watched(Ort::Session& session, Ort::RunOptions& run_options,
                                                        Dimensions size, std::span<const float> input,
                                                        std::optional<float> sigma,
                                                        const std::atomic<bool>* cancel) {
  Watchdog watchdog(run_options, cancel);

  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 4> image_shape{1, 3, size.height, size.width};
  const std::array<int64_t, 4> sigma_shape{1, 1, 1, 1};
  float sigma_value = sigma.value_or(0.0f);
  std::vector<Ort::Value> inputs;
  try {
    // The tensor views the caller's buffer; the runtime only reads its inputs.
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()), input.size(),
                                                     image_shape.data(), image_shape.size()));
    if (sigma) {
      inputs.push_back(
          Ort::Value::CreateTensor<float>(memory, &sigma_value, 1, sigma_shape.data(), sigma_shape.size()));
    }
  } catch (const Ort::Exception& e) {
    return fail(AppError::internal(e.what()));
  }

  std::vector<Ort::Value> outputs;
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    // Without sigma the tile goes to the first input whatever its name; with sigma the denoise model's
    // inputs are addressed by name.
    std::vector<Ort::AllocatedStringPtr> owned_names;
    std::vector<const char*> input_names;
    if (sigma) {
      input_names = {"input", "sigma"};
    } else {
      owned_names.push_back(session.GetInputNameAllocated(0, allocator));
      input_names = {owned_names.back().get()};
    }
    std::vector<const char*> output_names;
    const size_t output_count = session.GetOutputCount();
    for (size_t i = 0; i < output_count; ++i) {
      owned_names.push_back(session.GetOutputNameAllocated(i, allocator));
      output_names.push_back(owned_names.back().get());
    }
    outputs = session.Run(run_options, input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                          output_names.size());
  } catch (const std::exception& e) {
    if (after_session_call_) after_session_call_();
    if (is_set(cancel)) return fail(AppError::internal("cancelled"));
    return fail(map_run_error(e.what()));
  }
  if (after_session_call_) after_session_call_();

  try {
    if (outputs.empty() || !outputs[0].IsTensor()) return fail(map_run_error("output 0 is not a tensor"));
    const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return fail(map_run_error("output 0 is not a float tensor"));
    }
    const float* data = outputs[0].GetTensorData<float>();
    const size_t count = info.GetElementCount();
    // A tile's output is megabytes of fresh memory on every run: reserved and hinted before the copy.
    std::vector<float> copy;
    copy.reserve(count);
    platform::advise_large_buffer(copy.data(), count * sizeof(float));
    copy.assign(data, data + count);
    return copy;
  } catch (const Ort::Exception& e) {
    return fail(map_run_error(e.what()));
  }
}

AppError InferenceEngine::map_run_error(std::string_view text) {
  if (models::reports_out_of_memory(text)) return AppError::make(ErrorCode::GpuMemory);
  return AppError::make(ErrorCode::InferenceFailed);
}

Result<void> InferenceEngine::audio_family(const std::filesystem::path& archive_path,
                                           std::span<const std::byte> encoder,
                                           std::span<const std::byte> erb_decoder,
                                           std::span<const std::byte> df_decoder, const Callback3& callback) {
  std::lock_guard guard(lock_);
  auto load = [&]() -> Result<AudioDenoiseSessions> {
    AudioDenoiseSessions family;
    for (auto [member, bytes] :
         {std::pair{&family.encoder, encoder}, std::pair{&family.erb_decoder, erb_decoder},
          std::pair{&family.df_decoder, df_decoder}}) {
      Result<Ort::Session> session = create_session_from_bytes("denoise-audio", bytes, archive_path);
      if (!session) return fail(std::move(session.error()));
      *member = std::move(*session);
    }
    return family;
  };
  return with_family(sessions_, sessions_.dfn3, archive_path, load, [&](AudioDenoiseSessions& s) {
    return callback(s.encoder, s.erb_decoder, s.df_decoder);
  });
}

Result<void> InferenceEngine::sidon_family(const std::filesystem::path& archive_path,
                                           std::span<const std::byte> encoder,
                                           std::span<const std::byte> decoder, const Callback2& callback) {
  std::lock_guard guard(lock_);
  auto load = [&]() -> Result<DereverbSessions> {
    DereverbSessions family;
    for (auto [member, bytes] : {std::pair{&family.encoder, encoder}, std::pair{&family.decoder, decoder}}) {
      Result<Ort::Session> session = create_session_from_bytes("dereverb-audio", bytes, archive_path);
      if (!session) return fail(std::move(session.error()));
      *member = std::move(*session);
    }
    return family;
  };
  return with_family(sessions_, sessions_.sidon, archive_path, load,
                     [&](DereverbSessions& s) { return callback(s.encoder, s.decoder); });
}

Result<void> InferenceEngine::demucs_family(const std::filesystem::path& model_path,
                                            const Callback1& callback) {
  std::lock_guard guard(lock_);
  auto load = [&]() { return create_session_with_dimensions("vocals-audio", model_path, std::nullopt); };
  return with_family(sessions_, sessions_.demucs, model_path, load,
                     [&](Ort::Session& s) { return callback(s); });
}

void InferenceEngine::drop_sessions() {
  std::lock_guard guard(lock_);
  sessions_.clear();
}

uint32_t InferenceEngine::model_scale(const models::Manifest& manifest, std::string_view model_id) {
  const models::ManifestEntry* entry = manifest.find(model_id);
  return entry != nullptr ? entry->scale : 4;
}

InferenceEngine::Resident InferenceEngine::resident() const {
  std::lock_guard guard(lock_);
  Resident state;
  state.dfn3 = sessions_.dfn3.has_value();
  state.sidon = sessions_.sidon.has_value();
  state.demucs = sessions_.demucs.has_value();
  for (const auto& [key, session] : sessions_.image_sessions) state.image_keys.push_back(key);
  return state;
}

uint64_t InferenceEngine::sessions_created() const {
  return sessions_created_.load(std::memory_order_relaxed);
}

}  // namespace corvel::inference

// Session options per model, the session table's one-family rule, tile and frame runs and their errors.
#include "corvel/inference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/inference_support.h"

namespace corvel::inference {
namespace {

namespace fs = std::filesystem;

using test::stand_in_model;
using test::TempDir;
using test::WatchedCounter;

constexpr uint32_t kTile = 512;

// Value i is (i mod 251) / 255, so every value lies in [0, 250/255] and index 251 starts again at
// 0. The fixed pattern lets tests compare outputs element by element with the input.
std::vector<float> ramp(size_t n) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i % 251) / 255.0f;
  return values;
}

// True only when both the code is Internal and the detail matches exactly, so a different Internal
// failure does not pass.
bool is_internal(const AppError& error, std::string_view detail) {
  return error.code == ErrorCode::Internal && error.detail == detail;
}

// ----- the session plan -----

TEST(SessionPlan, CpuBranchUsesFourThreadsNoMemoryPatternAndTheArenaFreeCpuProvider) {
  // The one plan every CPU case must equal field for field: no shape overrides, memory pattern
  // off, four intra-op threads and a single CPU provider with its arena disabled.
  const SessionPlan expected_cpu{
      .execution = Execution::Cpu,
      .policy = OrtExecutionProviderDevicePolicy_PREFER_CPU,
      .optimization = ORT_ENABLE_LAYOUT,
      .dimension_overrides = {},
      .memory_pattern = false,
      .intra_op_threads = 4,
      .providers = {{"CPU", {{"use_arena", "0"}}}},
  };
  // All eight ids that have a profile, image and audio alike, so the forced-CPU and no-Core-ML
  // paths are checked for each.
  const char* ids[] = {"upscale-photo-2x", "upscale-photo-4x", "upscale-video",  "denoise",
                       "deblur",           "denoise-audio",    "dereverb-audio", "vocals-audio"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    // CORVEL_EP=cpu on a machine with Core ML, and this platform, which has none.
    EXPECT_EQ(plan_session(id, std::nullopt, true, true, "/cache"), expected_cpu);
    // The third argument forces CPU and the fourth reports Core ML. Both rows yield the same plan,
    // so forcing CPU wins over an available Core ML.
    EXPECT_EQ(plan_session(id, std::nullopt, false, false, "/cache"), expected_cpu);
  }
  // The audio denoiser and dereverb models, and ids without a profile, never use Core ML.
  for (const char* id : {"denoise-audio", "dereverb-audio", "no-such-model"}) {
    // Core ML is available and CPU is not forced, yet these ids still get the CPU plan: their
    // profile is Cpu, and an unknown id falls back to it.
    EXPECT_EQ(plan_session(id, std::nullopt, false, true, "/cache"), expected_cpu) << id;
  }
}

TEST(SessionPlan, CoreMlBranchNamesComputeUnitsAndACacheFolderPerProfileAndFrameSize) {
  // One expected Core ML setup; the frame size, when given, becomes part of the cache folder name.
  struct Case {
    const char* id;
    std::optional<Dimensions> frame;
    const char* units;
    const char* folder;
  };
  // Folder rule traced: the cache root, "coreml", the id, then "mlprogram-" plus the compute units
  // in lower case. For upscale-video at 1952x1112, "-1952x1112" is appended, so each frame size
  // gets its own cache folder.
  const Case cases[] = {
      {"upscale-photo-2x", std::nullopt, "CPUAndNeuralEngine",
       "/cache/coreml/upscale-photo-2x/mlprogram-cpuandneuralengine"},
      {"upscale-photo-4x", std::nullopt, "CPUAndGPU", "/cache/coreml/upscale-photo-4x/mlprogram-cpuandgpu"},
      {"denoise", std::nullopt, "CPUAndNeuralEngine", "/cache/coreml/denoise/mlprogram-cpuandneuralengine"},
      {"deblur", std::nullopt, "CPUAndNeuralEngine", "/cache/coreml/deblur/mlprogram-cpuandneuralengine"},
      {"vocals-audio", std::nullopt, "CPUAndGPU", "/cache/coreml/vocals-audio/mlprogram-cpuandgpu"},
      {"upscale-video", Dimensions{1952, 1112}, "CPUAndGPU",
       "/cache/coreml/upscale-video/mlprogram-cpuandgpu-1952x1112"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // CPU not forced and Core ML present: the only combination that takes the Core ML branch.
    const SessionPlan plan = plan_session(c.id, c.frame, false, true, "/cache");
    EXPECT_EQ(plan.execution, Execution::CoreMl);
    EXPECT_EQ(plan.policy, OrtExecutionProviderDevicePolicy_PREFER_CPU);
    EXPECT_EQ(plan.optimization, ORT_ENABLE_LAYOUT);
    // Core ML keeps the runtime's defaults for the memory pattern and the thread count.
    EXPECT_EQ(plan.memory_pattern, std::nullopt);
    EXPECT_EQ(plan.intra_op_threads, std::nullopt);
    // Core ML is listed first and the arena-free CPU provider follows it; the order of entries is
    // part of the comparison.
    const std::vector<ProviderEntry> providers{
        {"CoreML",
         {{"ModelFormat", "MLProgram"}, {"MLComputeUnits", c.units}, {"ModelCacheDirectory", c.folder}}},
        {"CPU", {{"use_arena", "0"}}},
    };
    EXPECT_EQ(plan.providers, providers);
  }
  // A frame size also becomes named free-dimension overrides, "w" before "h", holding width 1952
  // and height 1112 as given.
  const SessionPlan frame = plan_session("upscale-video", Dimensions{1952, 1112}, false, true, "/cache");
  EXPECT_EQ(frame.dimension_overrides,
            (std::vector<std::pair<std::string, int64_t>>{{"w", 1952}, {"h", 1112}}));
  // Frame sessions are keyed as id, "@", then WxH, the same form the session table reports later,
  // such as "upscale-video@40x24".
  EXPECT_EQ(frame_session_key("upscale-video", Dimensions{1952, 1112}), "upscale-video@1952x1112");
}

TEST(SessionPlan, ProfileTable) {
  // Photo 2x maps to the Neural Engine profile and video to the GPU one, matching the compute
  // units in the Core ML table above.
  EXPECT_EQ(mac_model_profile("upscale-photo-2x"), ComputeProfile::CpuAndNeuralEngine);
  EXPECT_EQ(mac_model_profile("upscale-video"), ComputeProfile::CpuAndGpu);
  EXPECT_EQ(mac_model_profile("denoise-audio"), ComputeProfile::Cpu);
  EXPECT_EQ(mac_model_profile("Denoise"), ComputeProfile::Cpu);  // ids compare byte for byte
  EXPECT_EQ(profile_text(ComputeProfile::Cpu), "");
  // compute_units gives the exact text that appears as the MLComputeUnits option.
  EXPECT_EQ(compute_units(ComputeProfile::CpuAndGpu), "CPUAndGPU");
}

TEST(SessionPlan, FrameSessionsAreBuiltForTheirSize) {
  // A null counter is accepted here, where no run is made.
  auto engine = InferenceEngine::create(false, "/cache", nullptr);
  ASSERT_TRUE(engine.has_value());
  // Dimensions are width then height: {40, 24} yields an input shape of batch 1, 3 channels,
  // height 24 and width 40.
  auto session = (*engine)->create_session_with_dimensions(
      "upscale-video", stand_in_model("upscale-video-standin.onnx"), Dimensions{40, 24});
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape(),
            (std::vector<int64_t>{1, 3, 24, 40}));
}

// ----- engine basics -----

TEST(InferenceEngineSetup, EnginesShareTheOneEnvironment) {
  auto first = InferenceEngine::create(false, "/a", nullptr);
  auto second = InferenceEngine::create(true, "/b", nullptr);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Engines created with different arguments return the same address, so the runtime environment
  // is one process-wide object rather than one per engine.
  EXPECT_EQ(&(*first)->environment(), &(*second)->environment());
}

TEST(InferenceEngineSetup, ModelScaleComesFromTheManifestWithFourForUnlistedIds) {
  const models::Manifest manifest = models::Manifest::bundled();
  // Scales come from the bundled manifest's entries.
  EXPECT_EQ(InferenceEngine::model_scale(manifest, "upscale-video"), 2u);
  EXPECT_EQ(InferenceEngine::model_scale(manifest, "denoise"), 1u);
  EXPECT_EQ(InferenceEngine::model_scale(manifest, "upscale-photo-4x"), 4u);
  // An id missing from the manifest gets a scale of 4.
  EXPECT_EQ(InferenceEngine::model_scale(manifest, "no-such-model"), 4u);
}

TEST(InferenceEngineSetup, CounterAndAllocatorStep) {
  auto shared = std::make_shared<std::atomic<uint64_t>>(0);
  // The counter writes through to the shared atomic, so any holder of `shared` sees every
  // increment, and reset zeroes both views.
  AtomicInferenceCounter counter(shared);
  counter.increment();
  counter.increment();
  EXPECT_EQ(counter.count(), 2u);
  EXPECT_EQ(shared->load(), 2u);
  counter.reset();
  EXPECT_EQ(counter.count(), 0u);
  // Linux has nothing to restart for: the step returns and the process goes on.
  EXPECT_TRUE(prepare_macos_memory_policy().has_value());
}

TEST(RunErrorMapping, OnlyTheTwoSpellingsAndCapitalOomMeanOutOfMemory) {
  // Matching is case-sensitive: "OUT_OF_MEMORY" in capitals, "out of memory" in lower case and
  // "OOM" in capitals count. The mixed-case phrase and the lower-case "oom" in "room" do not.
  const std::pair<const char*, ErrorCode> cases[] = {
      {"Failed to allocate: OUT_OF_MEMORY", ErrorCode::GpuMemory},
      {"device out of memory", ErrorCode::GpuMemory},
      {"BOOMER", ErrorCode::GpuMemory},  // the capitals anywhere, even inside a word
      {"Out Of Memory", ErrorCode::InferenceFailed},
      {"room for improvement", ErrorCode::InferenceFailed},
      {"Got invalid dimensions", ErrorCode::InferenceFailed},
  };
  for (const auto& [text, code] : cases) {
    // Mapping never fills in a detail, whatever the code.
    const AppError error = InferenceEngine::map_run_error(text);
    EXPECT_EQ(error.code, code) << text;
    EXPECT_EQ(error.detail, std::nullopt) << text;
  }
}

// ----- runs and the session table -----

class ModelRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh cache under its own scratch folder and shares counter_ with the
    // engine, so counts start at zero.
    auto created = InferenceEngine::create(false, scratch_.path() / "cache", counter_);
    ASSERT_TRUE(created.has_value());
    engine_ = *created;
  }

  // Runs a tile at the fixed 512 edge; on_loading counts how often a run announces that it is
  // creating a session.
  Result<std::vector<float>> tile(const std::string& id, const std::string& file, std::optional<float> sigma,
                                  const std::vector<float>& input) {
    return engine_->run_tile(id, stand_in_model(file), kTile, input, sigma,
                             RunControl{.cancel = &cancel_, .on_loading = [this] { ++loading_calls_; }});
  }
  // The frame input length is 3 × w × h; no on_loading is passed, so frame runs never add to
  // loading_calls_.
  Result<std::vector<float>> frame(uint32_t w, uint32_t h) {
    return engine_->run_frame("upscale-video", stand_in_model("upscale-video-standin.onnx"), w, h,
                              ramp(3ull * w * h), RunControl{.cancel = &cancel_});
  }
  // Loads the three-member audio family from one identity model's bytes and leaves it resident;
  // the callback does nothing and succeeds.
  void load_denoise_audio() {
    const auto bytes = test::read_file<std::vector<std::byte>>(stand_in_model("identity.onnx"));
    auto loaded = engine_->with_audio_sessions(
        scratch_.path() / "dfn3.tar", bytes, bytes, bytes,
        [](Ort::Session&, Ort::Session&, Ort::Session&) -> Result<void> { return {}; });
    ASSERT_TRUE(loaded.has_value());
  }

  TempDir scratch_;
  std::shared_ptr<WatchedCounter> counter_ = std::make_shared<WatchedCounter>();
  std::shared_ptr<InferenceEngine> engine_;
  std::atomic<bool> cancel_{false};
  int loading_calls_ = 0;
  // 3 × 512 × 512 floats: one planar tile ordered by channel, then row, then column.
  const std::vector<float> tile_input_ = ramp(3ull * kTile * kTile);
};

TEST_F(ModelRuns, UpscaleTileComesBackScaledWithTheFirstInputGivenByPosition) {
  auto out = tile("upscale-photo-2x", "upscale-photo-2x-standin.onnx", std::nullopt, tile_input_);
  ASSERT_TRUE(out.has_value()) << out.error();
  // A 2x model turns the 512 edge into 1024; the size is three channels of 1024 × 1024.
  ASSERT_EQ(out->size(), 3ull * 1024 * 1024);
  // Nearest neighbour: output (c, y, x) is input (c, y/2, x/2).
  for (auto [c, y, x] : {std::tuple{0u, 0u, 0u}, {1u, 7u, 1001u}, {2u, 1023u, 1023u}}) {
    // Planar index: channel, then row, then column. For (1, 7, 1001), the expected value is input
    // (1, 3, 500).
    EXPECT_EQ((*out)[(c * 1024 + y) * 1024 + x], tile_input_[(c * kTile + y / 2) * kTile + x / 2]);
  }
  // The deblur model's only input is named "x": without sigma the name does not matter.
  auto deblurred = tile("deblur", "deblur-standin.onnx", std::nullopt, tile_input_);
  ASSERT_TRUE(deblurred.has_value()) << deblurred.error();
  EXPECT_EQ(*deblurred, tile_input_);
  // The free-size stand-ins take any tile edge.
  const std::vector<float> small = ramp(3 * 96 * 96);
  // Edge 96 on a 4x model gives 384 per side, so the tile edge is passed through rather than fixed
  // at kTile.
  auto any = engine_->run_tile("upscale-photo-4x", stand_in_model("upscale-4x-any-standin.onnx"), 96, small,
                               std::nullopt, RunControl{.cancel = &cancel_});
  ASSERT_TRUE(any.has_value()) << any.error();
  EXPECT_EQ(any->size(), 3u * 384 * 384);
}

TEST_F(ModelRuns, DenoiseTilesGetTheirSigmaByName) {
  // The sigma handed to the model, 25/255, about 0.098.
  const float sigma = 25.0f / 255.0f;
  auto out = tile("denoise", "denoise-standin.onnx", sigma, tile_input_);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), tile_input_.size());
  for (size_t i : {size_t{0}, size_t{12345}, tile_input_.size() - 1})
    EXPECT_EQ((*out)[i], tile_input_[i] + sigma);
  auto identity = tile("denoise-identity", "denoise-identity-standin.onnx", sigma, tile_input_);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(*identity, tile_input_);
}

TEST_F(ModelRuns, OneSessionServesEveryTileOfAModelAndAnImageRunReleasesTheAudioFamily) {
  load_denoise_audio();
  // The audio family is resident before the image run; the checks below show it is gone
  // afterwards.
  ASSERT_TRUE(engine_->resident().dfn3);
  // Baseline that already includes the audio family's sessions.
  const uint64_t created = engine_->sessions_created();

  ASSERT_TRUE(tile("denoise", "denoise-standin.onnx", 0.1f, tile_input_).has_value());
  // The image run evicted the audio family; only the "denoise" key is left.
  EXPECT_EQ(engine_->resident(), (InferenceEngine::Resident{.image_keys = {"denoise"}}));
  // The loading callback fired once, when the session was created.
  EXPECT_EQ(loading_calls_, 1);
  EXPECT_EQ(engine_->sessions_created(), created + 1);
  EXPECT_EQ(counter_->count(), 1u);

  // Same model again: no new session and no loading announcement, but the run still counts.
  ASSERT_TRUE(tile("denoise", "denoise-standin.onnx", 0.1f, tile_input_).has_value());
  EXPECT_EQ(loading_calls_, 1);
  EXPECT_EQ(engine_->sessions_created(), created + 1);
  EXPECT_EQ(counter_->count(), 2u);

  // Another model evicts the resident one before its own session is created.
  ASSERT_TRUE(tile("deblur", "deblur-standin.onnx", std::nullopt, tile_input_).has_value());
  EXPECT_EQ(engine_->resident().image_keys, std::vector<std::string>{"deblur"});
  // A second creation brings a second announcement.
  EXPECT_EQ(loading_calls_, 2);
  EXPECT_EQ(engine_->sessions_created(), created + 2);
}

TEST_F(ModelRuns, FramesOfOneSizeShareASessionAndAnotherSizeReplacesIt) {
  auto first = frame(40, 24);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Upscale video is 2x, so a 40x24 frame becomes 80x48.
  EXPECT_EQ(first->size(), 3ull * 80 * 48);
  ASSERT_TRUE(frame(40, 24).has_value());
  EXPECT_EQ(engine_->sessions_created(), 1u);
  // The key carries the frame size.
  EXPECT_EQ(engine_->resident().image_keys, std::vector<std::string>{"upscale-video@40x24"});

  // Same pixel count but swapped width and height: a different key, so a new session replaces the
  // old one.
  auto other = frame(24, 40);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->size(), 3ull * 48 * 80);
  EXPECT_EQ(engine_->sessions_created(), 2u);
  EXPECT_EQ(engine_->resident().image_keys, std::vector<std::string>{"upscale-video@24x40"});
  // Every run increments the counter, whether or not its session was reused: three frames, three
  // counts.
  EXPECT_EQ(counter_->count(), 3u);
  EXPECT_EQ(loading_calls_, 0);  // frame runs have no loading announcement
}

TEST_F(ModelRuns, WrongInputLengthFailsBeforeTouchingTheTable) {
  ASSERT_TRUE(tile("deblur", "deblur-standin.onnx", std::nullopt, tile_input_).has_value());
  // One float short of 786,432.
  const std::vector<float> short_input(786'431);
  auto out = tile("denoise", "denoise-standin.onnx", std::nullopt, short_input);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(is_internal(out.error(), "model input length 786431 != 786432")) << out.error();
  // The length check comes first: the deblur session stays and the counter holds only the first
  // run.
  EXPECT_EQ(engine_->resident().image_keys, std::vector<std::string>{"deblur"});
  EXPECT_EQ(counter_->count(), 1u);
}

TEST_F(ModelRuns, ARunThatFailsEmptiesTheImageTable) {
  // The deblur stand-in takes 512-pixel tiles only; a frame of another size fails inside the runtime.
  auto out = engine_->run_frame("deblur", stand_in_model("deblur-standin.onnx"), 16, 16, ramp(3 * 16 * 16),
                                RunControl{.cancel = &cancel_});
  ASSERT_FALSE(out.has_value());
  // A failure inside the runtime maps to InferenceFailed, and the session just created is dropped
  // as well.
  EXPECT_EQ(out.error().code, ErrorCode::InferenceFailed);
  EXPECT_EQ(engine_->resident(), InferenceEngine::Resident{});
}

TEST_F(ModelRuns, ACancelFlagSetBeforeTheRunEndsItUntouched) {
  ASSERT_TRUE(tile("deblur", "deblur-standin.onnx", std::nullopt, tile_input_).has_value());
  // Image and audio runs alternate, so the audio family is resident when the cancel flag is set.
  load_denoise_audio();
  ASSERT_TRUE(tile("deblur", "deblur-standin.onnx", std::nullopt, tile_input_).has_value());
  load_denoise_audio();
  cancel_ = true;
  auto out = tile("deblur", "deblur-standin.onnx", std::nullopt, tile_input_);
  ASSERT_FALSE(out.has_value());
  // A cancel seen at the start gives Internal with detail "cancelled".
  EXPECT_TRUE(is_internal(out.error(), "cancelled"));
  // The audio family is released first; nothing else happens.
  EXPECT_EQ(engine_->resident(), InferenceEngine::Resident{});
  // Only the two earlier deblur runs are counted; the cancelled run is not.
  EXPECT_EQ(counter_->count(), 2u);
}

TEST_F(ModelRuns, MisbehavingModelsReturnTheirOutputForTheCallerToJudge) {
  auto nan = tile("denoise", "nan-standin.onnx", std::nullopt, tile_input_);
  ASSERT_TRUE(nan.has_value());
  // The engine hands back the NaN as a successful result.
  EXPECT_TRUE(std::isnan((*nan)[0]));
  auto range = tile("out-of-range", "out-of-range-standin.onnx", std::nullopt, tile_input_);
  ASSERT_TRUE(range.has_value());
  // Values above 1 are returned as they are.
  EXPECT_EQ((*range)[0], 2.0f);
  auto short_frame = engine_->run_frame("upscale-video", stand_in_model("short-output-standin.onnx"), 8, 4,
                                        ramp(3 * 8 * 4), RunControl{.cancel = &cancel_});
  // The shorter output is a success, not an error.
  ASSERT_TRUE(short_frame.has_value());
  EXPECT_EQ(short_frame->size(), 3u * 8 * 3);  // one row short
}

// ----- load failures -----

TEST_F(ModelRuns, ADamagedModelIsDeletedAndAMissingOneIsNot) {
  const fs::path damaged = scratch_.path() / "damaged.onnx";
  // Text that is not a model, so session creation fails while loading.
  std::ofstream(damaged) << "not a model";
  auto out =
      engine_->run_tile("deblur", damaged, kTile, tile_input_, std::nullopt, RunControl{.cancel = &cancel_});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::ModelCorrupt);
  // The damaged file itself is removed, and the table stays empty.
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_EQ(engine_->resident(), InferenceEngine::Resident{});

  const fs::path bystander = scratch_.path() / "other.onnx";
  std::ofstream(bystander) << "kept";
  // A missing file is a different failure: InferenceFailed, with nothing in the folder deleted.
  out = engine_->run_tile("deblur", scratch_.path() / "missing.onnx", kTile, tile_input_, std::nullopt,
                          RunControl{.cancel = &cancel_});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::InferenceFailed);
  EXPECT_TRUE(fs::exists(bystander));
  // Neither call reached a run, so the counter stays at zero.
  EXPECT_EQ(counter_->count(), 0u);
}

TEST_F(ModelRuns, ADamagedArchiveMemberDeletesTheWholeArchive) {
  const fs::path archive = scratch_.path() / "denoise-audio-dfn3.tar";
  std::ofstream(archive) << "archive";
  const auto good = test::read_file<std::vector<std::byte>>(stand_in_model("identity.onnx"));
  // The first half of a valid model, passed as the second member.
  const std::vector<std::byte> damaged(good.begin(), good.begin() + good.size() / 2);
  bool called = false;
  auto out = engine_->with_audio_sessions(archive, good, damaged, good,
                                          [&](Ort::Session&, Ort::Session&, Ort::Session&) -> Result<int> {
                                            called = true;
                                            return 1;
                                          });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::ModelCorrupt);
  EXPECT_FALSE(called);
  // The damaged member deletes the whole archive the members came from, and the callback never
  // runs.
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(engine_->resident(), InferenceEngine::Resident{});
}

// ----- audio families -----

TEST_F(ModelRuns, AudioFamiliesLoadOncePerPathAndAFailedCallbackEmptiesTheTable) {
  const fs::path model = scratch_.path() / "vocals.onnx";
  const fs::path other = scratch_.path() / "vocals-copy.onnx";
  fs::copy_file(stand_in_model("identity.onnx"), model);
  fs::copy_file(stand_in_model("identity.onnx"), other);
  auto input_count = [](Ort::Session& s) -> Result<size_t> { return s.GetInputCount(); };

  ASSERT_TRUE(tile("deblur", "deblur-standin.onnx", std::nullopt, tile_input_).has_value());
  const uint64_t before = engine_->sessions_created();
  EXPECT_EQ(engine_->with_demucs_session(model, input_count), 1u);
  // The same file spelled with "." and with a doubled slash. The path is normalized, so all three
  // calls share one session.
  EXPECT_EQ(engine_->with_demucs_session(scratch_.path() / "." / "vocals.onnx", input_count), 1u);
  EXPECT_EQ(engine_->with_demucs_session(scratch_.path().string() + "//vocals.onnx", input_count), 1u);
  // One new session across the three spellings.
  EXPECT_EQ(engine_->sessions_created(), before + 1);
  // The demucs session evicted the deblur image session.
  EXPECT_EQ(engine_->resident(), (InferenceEngine::Resident{.demucs = true, .image_keys = {}}));

  EXPECT_TRUE(engine_->with_demucs_session(other, input_count).has_value());
  // A different file is a different key and loads again.
  EXPECT_EQ(engine_->sessions_created(), before + 2);

  auto failed = engine_->with_demucs_session(other, [](Ort::Session&) -> Result<size_t> {
    return fail(AppError::make(ErrorCode::InferenceFailed));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ErrorCode::InferenceFailed);
  // A failing callback empties the table, so the next call with the same path loads afresh (before
  // + 3).
  EXPECT_EQ(engine_->resident(), InferenceEngine::Resident{});
  EXPECT_TRUE(engine_->with_demucs_session(other, input_count).has_value());
  EXPECT_EQ(engine_->sessions_created(), before + 3);

  // Switching families evicts the other one; family operations are not model runs.
  const auto bytes = test::read_file<std::vector<std::byte>>(stand_in_model("identity.onnx"));
  auto pair = engine_->with_sidon_sessions(scratch_.path() / "sidon.tar", bytes, bytes,
                                           [](Ort::Session& a, Ort::Session& b) -> Result<size_t> {
                                             return a.GetInputCount() + b.GetInputCount();
                                           });
  // Each session of the pair reports one input.
  EXPECT_EQ(pair, 2u);
  EXPECT_EQ(engine_->resident(), (InferenceEngine::Resident{.sidon = true, .image_keys = {}}));
  // Still one: only the deblur tile counted, because family callbacks are not runs.
  EXPECT_EQ(counter_->count(), 1u);

  // Drops everything resident, whichever family it belongs to.
  engine_->drop_sessions();
  EXPECT_EQ(engine_->resident(), InferenceEngine::Resident{});
}

}  // namespace
}  // namespace corvel::inference

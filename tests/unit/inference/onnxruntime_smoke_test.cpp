// Proves the whole chain: the NuGet ONNX Runtime loads, a generated stand-in model opens and runs.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <vector>

#include "corvel/inference.h"

TEST(OnnxRuntimeSmoke, GeneratedIdentityModelRunsOnCpu) {
  // The engine's environment, the only one a process of this tree creates (it keeps the runtime's
  // telemetry off).
  auto engine = corvel::inference::InferenceEngine::create(true, "/cache", nullptr);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session((*engine)->environment(), CORVEL_FIXTURE_DIR "/models/identity.onnx", options);

  std::vector<float> input(1 * 3 * 2 * 2);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) / 10.0f;
  const std::array<int64_t, 4> shape{1, 3, 2, 2};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value tensor =
      Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  const char* in_names[] = {"input"};
  const char* out_names[] = {"output"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
  ASSERT_EQ(outputs.size(), 1u);
  const float* out = outputs[0].GetTensorData<float>();
  EXPECT_EQ(outputs[0].GetTensorTypeAndShapeInfo().GetShape(),
            std::vector<int64_t>(shape.begin(), shape.end()));
  for (size_t i = 0; i < input.size(); ++i) EXPECT_EQ(out[i], input[i]);
}

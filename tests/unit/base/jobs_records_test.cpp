/*
 * Checks the JSON written for job progress snapshots and the strict readers for module and feature
 * names. The tests pin the exact key order, which keys are absent and which are written as null,
 * so any change to the serialised form shows up here.
 */
#include <gtest/gtest.h>

#include "corvel/jobs.h"

namespace corvel {
namespace {

// Before any phase is set, no "phase" key is written at all, while the unset optionals are written
// as null.
TEST(JobRecords, FirstSnapshotHasNoPhaseKeyAndNullOptionals) {
  JobProgress p;
  p.job_id = "j";
  p.type = JobType::Export;
  p.module = Module::Image;
  p.feature = Feature::Upscale;
  p.total_units = 12;
  EXPECT_EQ(
      p.to_json_string(),
      R"({"jobId":"j","type":"export","module":"image","feature":"upscale","state":"running","percent":0.0,)"
      R"("doneUnits":0,"totalUnits":12,"unit":"tiles","etaSeconds":null,"bytesReceived":null,"bytesTotal":null})");
  p.phase = JobPhase::Processing;
  p.percent = 12.5;
  p.eta_seconds = 3.0;
  const auto j = p.to_json();
  // Once a phase is set, it becomes the second key, right after "jobId", rather than being
  // appended at the end.
  EXPECT_EQ(std::next(j.begin()).key(), "phase");
  EXPECT_NE(p.to_json_string().find(R"("phase":"processing")"), std::string::npos);
  EXPECT_NE(p.to_json_string().find(R"("percent":12.5)"), std::string::npos);
  EXPECT_NE(p.to_json_string().find(R"("etaSeconds":3.0)"), std::string::npos);
}

// A download has no module or feature, so both are written as null, while the byte counters carry
// numbers.
TEST(JobRecords, DownloadSnapshot) {
  JobProgress p;
  p.job_id = "d";
  p.type = JobType::Download;
  p.unit = ProgressUnit::Bytes;
  p.bytes_received = 10;
  p.bytes_total = 20;
  EXPECT_EQ(
      p.to_json_string(),
      R"({"jobId":"d","type":"download","module":null,"feature":null,"state":"running","percent":0.0,)"
      R"("doneUnits":0,"totalUnits":0,"unit":"bytes","etaSeconds":null,"bytesReceived":10,"bytesTotal":20})");
}

TEST(JobRecords, ModuleReaderIsExact) {
  EXPECT_EQ(parse_module("image"), Module::Image);
  EXPECT_EQ(parse_module("audio"), Module::Audio);
  for (const nlohmann::ordered_json& bad : {nlohmann::ordered_json("Image"), nlohmann::ordered_json(" image"),
                                            nlohmann::ordered_json(1), nlohmann::ordered_json(nullptr)}) {
    auto r = parse_module(bad);
    ASSERT_FALSE(r) << bad.dump();
    // None of the bad inputs contains "video", so the error text must carry accepted names rather
    // than only echoing the input.
    EXPECT_NE(r.error().find("video"), std::string::npos);
  }
  EXPECT_EQ(parse_feature("vocals"), Feature::Vocals);
  EXPECT_FALSE(parse_feature("Vocals"));
}

}  // namespace
}  // namespace corvel

// The engine's workspace records as the interface sees them: defaults of fresh studios, the rules that
// turn probe records into the interface's vocabulary, and which preview a studio shows.
#include "corvel/app/mapping.h"

#include <gtest/gtest.h>

namespace corvel::app {
namespace {

using contract::Json;

// Builds an open video whose probe reports 25/1 fps at an odd 1919 x 1079 size, with a path ending
// in the given extension, so each case can check that playbackUrl carries the source path
// unchanged.
workspace::OpenVideo open_video(std::string codec, std::string extension) {
  workspace::OpenVideo v;
  v.id = "vid-1";
  v.info.path = "/videos/clip." + extension;
  v.info.codec = std::move(codec);
  v.info.extension = std::move(extension);
  v.info.width = 1919;
  v.info.height = 1079;
  v.info.fps_num = 25;
  v.info.fps_den = 1;
  v.display = "/tmp/f-frame.png";
  return v;
}

// Default-constructed workspaces: the image and video studios show a 2x upscale, while the audio
// studio shows denoise at full strength.
TEST(RecordMapping, FreshStudiosShowTheirOwnDefaultChoice) {
  EXPECT_EQ(workspace_from_core(workspace::ImageWorkspace{}).to_json()["options"],
            Json::parse(R"({"feature":"upscale","scale":2})"));
  EXPECT_EQ(video_workspace_from_core(workspace::VideoWorkspace{}).to_json()["options"],
            Json::parse(R"({"feature":"upscale","scale":2})"));
  // The engine keeps an upscale as the audio studio's generic default; the studio offers no upscale.
  EXPECT_EQ(audio_workspace_from_core(workspace::AudioWorkspace{}).to_json()["options"],
            Json::parse(R"({"feature":"denoise","strength":"full"})"));
  // An explicit choice in the audio workspace takes the place of that default and is written as
  // chosen.
  workspace::AudioWorkspace chosen;
  chosen.options = options::Vocals{VocalsExport::Vocals};
  EXPECT_EQ(audio_workspace_from_core(chosen).to_json()["options"],
            Json::parse(R"({"feature":"vocals","export":"vocals"})"));
}

// Only the exact lowercase "hevc" keeps hevc here; "HEVC" and "hevc " with a trailing space both
// come out as h264. An m4v container is shown as mp4, while mov and mp4 stay as probed.
TEST(RecordMapping, VideoCodecAndContainerFollowTheProbeExactly) {
  struct Case {
    std::string codec, extension, video_codec, format;
  };
  for (const auto& c : std::vector<Case>{{"hevc", "mov", "hevc", "mov"},
                                         {"h264", "mp4", "h264", "mp4"},
                                         {"HEVC", "mp4", "h264", "mp4"},
                                         {"hevc ", "m4v", "h264", "mp4"}}) {
    const Json file = map_video_file(open_video(c.codec, c.extension)).to_json();
    EXPECT_EQ(file["videoCodec"], c.video_codec) << c.codec;
    EXPECT_EQ(file["format"], c.format) << c.extension;
    EXPECT_EQ(file["playbackUrl"], "/videos/clip." + c.extension);
    // The 25/1 rate from open_video is written as the double 25.0.
    EXPECT_EQ(file["fps"], 25.0);
  }
}

// The stored preview belongs to frame 10, so at frame 20 the studio shows none even though one is
// stored.
TEST(RecordMapping, VideoStudioShowsOnlyThePreviewOfTheSelectedFrame) {
  workspace::VideoWorkspace ws;
  ws.file = open_video("h264", "mp4");
  ws.preview = workspace::VideoPreview{
      "prev-1", "/tmp/o.png", "/tmp/e.png", "2026-03-01T12:00:00+00:00", 10, options::Upscale{Scale::Two},
      false};
  ws.options = options::Upscale{Scale::Two};
  ws.frame_index = 20;
  EXPECT_TRUE(video_workspace_from_core(ws).to_json()["preview"].is_null());

  // Back on frame 10 the same preview is shown.
  ws.frame_index = 10;
  const Json preview = video_workspace_from_core(ws).to_json()["preview"];
  EXPECT_EQ(preview["frameIndex"], 10);
  // The enhanced size is the probed size times the preview's 2x scale: 1919 x 2 = 3838 and 1079 x
  // 2 = 2158.
  EXPECT_EQ(preview["enhanced"], Json::parse(R"({"url":"/tmp/e.png","width":3838,"height":2158})"));
  EXPECT_EQ(preview["createdAt"], "2026-03-01T12:00:00+00:00");
}

// A comparison without a picture is dropped. Once it has one, the label is "Your export · "
// followed by the export name, and an image export gets no playback URL.
TEST(RecordMapping, ComparisonWithoutPictureIsNotShown) {
  workspace::ExportCompare compare{"/exports/a.png", "a.png", "2026-03-01T12:00:00+00:00",
                                   std::nullopt,     10,      10};
  EXPECT_FALSE(map_export_compare(compare));
  compare.picture = "/tmp/c-export-compare.png";
  const auto shown = map_export_compare(compare);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->label, "Your export · a.png");
  EXPECT_FALSE(shown->playback_url);
}

// Only a preview job that completed carries the workspace's preview. A cancelled preview or a
// completed export gets none, and none of the three carries an export entry or downloaded models.
TEST(RecordMapping, FinishedJobCarriesThePreviewOnlyForACompletedPreview) {
  contract::Workspace ws;
  ws.preview = contract::Preview{};
  ws.preview->id = "prev-1";
  JobProgress job;
  for (auto [type, state, shown] :
       std::vector<std::tuple<JobType, JobState, bool>>{{JobType::Preview, JobState::Completed, true},
                                                        {JobType::Preview, JobState::Cancelled, false},
                                                        {JobType::Export, JobState::Completed, false}}) {
    job.type = type;
    job.state = state;
    const auto finished = job_finished_from_workspace(job, ws);
    EXPECT_EQ(finished.preview.has_value(), shown);
    EXPECT_FALSE(finished.export_entry);
    EXPECT_TRUE(finished.downloaded_models.empty());
  }
}

}  // namespace
}  // namespace corvel::app

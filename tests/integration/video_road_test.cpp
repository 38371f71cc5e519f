// The video studio driven through the engine facade alone, with the stand-in models: open a clip made
// by ffmpeg, pick a frame, preview it, export the whole video, find it in the history with its
// thumbnail, and retry it.
#include <gtest/gtest.h>

#include "corvel/app_core.h"
#include "corvel/image.h"
#include "corvel/video_export.h"
#include "support/engine_support.h"
#include "support/video_clips.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using test::EventLog;
using test::final_error;
using test::final_state;
using test::make_engine;
using test::TestEngine;

// 64 x 48 at 30 fps for half a second: 15 frames.
constexpr uint64_t kFrames = 15;

// Makes a 0.5 s clip, imports it, checks its 15 frames and display file, then puts it in the
// workspace with the given options. Returns its id, or "" when the import fails.
std::string open_clip(TestEngine& e, const FeatureOptions& options = options::Upscale{Scale::Two},
                      const std::string& name = "clip.mp4") {
  test::ClipSettings settings;
  settings.seconds = 0.5;
  EXPECT_TRUE(test::make_clip(e.root / name, settings));
  auto opened = e.core->import_video(e.root / name);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return "";
  EXPECT_EQ(opened->info.frames, kFrames);
  EXPECT_TRUE(fs::exists(opened->display));
  std::string id = opened->id;
  e.core->replace_video(std::move(*opened), options);
  return id;
}

JobEvent run_preview(TestEngine& e, EventLog log = EventLog()) {
  auto started = AppCore::start_video_preview(e.core, e.runner, log.sink(), std::nullopt);
  // Passes only when the start returned a value and that value is true, meaning the job was
  // accepted.
  EXPECT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());
  return log.wait_final();
}

// The default name gives exports/clip_upscale-2x.mp4, the file the road test looks for.
JobEvent run_export(TestEngine& e, EventLog log = EventLog(), std::string name = "clip_upscale-2x") {
  auto started = AppCore::start_video_export(e.core, e.runner, log.sink(), std::move(name), e.exports());
  EXPECT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());
  return log.wait_final();
}

TEST(VideoRoad, OpenSelectPreviewExportHistoryAndRetry) {
  auto e = make_engine();
  const std::string id = open_clip(*e);
  auto selected = e->core->select_video_frame(id, 6);
  ASSERT_TRUE(selected) << selected.error();
  // Frame 6 at 30 fps is 6 / 30 = 0.2 s.
  EXPECT_DOUBLE_EQ(selected->seconds, 0.2);
  EXPECT_EQ(e->core->video.lock()->frame_index, 6u);

  const JobEvent preview = run_preview(*e);
  ASSERT_EQ(final_state(preview), JobState::Completed)
      << final_error(preview).value_or(AppError::internal(""));
  {
    auto ws = e->core->video.lock();
    ASSERT_TRUE(ws->preview);
    EXPECT_EQ(ws->preview->frame_index, 6u);
    EXPECT_TRUE(ws->unsaved_preview);
    auto enhanced = image::import_from_path(ws->preview->enhanced);
    ASSERT_TRUE(enhanced);
    // The 64-pixel-wide source upscaled 2x is 128 pixels wide.
    EXPECT_EQ(enhanced->image.width, 128u);
  }

  // The preview is not reused: every frame goes through the model.
  const uint64_t runs_before = e->core->inference_runs();
  EventLog log;
  const JobEvent exported = run_export(*e, log);
  ASSERT_EQ(final_state(exported), JobState::Completed)
      << final_error(exported).value_or(AppError::internal(""));
  // One model run per frame, 15 in all, even though the preview already ran on frame 6.
  EXPECT_EQ(e->core->inference_runs() - runs_before, kFrames);
  EXPECT_EQ(log.progress().back().done_units, kFrames);
  EXPECT_EQ(log.progress().back().unit, ProgressUnit::Frames);

  const fs::path file = e->exports() / "clip_upscale-2x.mp4";
  ASSERT_TRUE(fs::exists(file));
  auto out = e->core->video_tools.probe(file);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->width, 128u);
  EXPECT_EQ(out->frames, kFrames);
  {
    auto ws = e->core->video.lock();
    EXPECT_FALSE(ws->unsaved_preview);
    EXPECT_TRUE(ws->preview->exported);
    EXPECT_EQ(ws->last_export->path, file);
  }

  auto entry = e->core->history.latest(Module::Video);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->format, "mp4");
  EXPECT_EQ(entry->output_width, 128u);
  ASSERT_TRUE(entry->thumbnail);
  // The 64x48 source is 4:3, so a 320-pixel-wide thumbnail is 240 pixels high.
  EXPECT_EQ(entry->thumbnail->width, 320u);
  EXPECT_EQ(entry->thumbnail->height, 240u);
  EXPECT_TRUE(fs::exists(entry->thumbnail->url));

  // Retry: the options of the entry, and its export shown beside the source at the selected frame.
  e->core->set_video_feature(options::Denoise{Strength::Light});
  ASSERT_TRUE(e->core->apply_retry(*entry));
  {
    auto ws = e->core->video.lock();
    EXPECT_EQ(ws->options, FeatureOptions(options::Upscale{Scale::Two}));
    ASSERT_TRUE(ws->export_compare);
    EXPECT_EQ(ws->export_compare->export_path, file);
    ASSERT_TRUE(ws->export_compare->picture);
    EXPECT_TRUE(fs::exists(*ws->export_compare->picture));
  }
  // Another frame moves the comparison's picture along.
  std::optional<fs::path> old_picture = e->core->video.lock()->export_compare->picture;
  ASSERT_TRUE(e->core->select_video_frame(id, 2));
  auto ws = e->core->video.lock();
  ASSERT_TRUE(ws->export_compare && ws->export_compare->picture);
  EXPECT_NE(*ws->export_compare->picture, *old_picture);
  // Selecting another frame must delete the previous comparison picture.
  EXPECT_FALSE(fs::exists(*old_picture));
}

TEST(VideoRoad, CancelledExportLeavesNothing) {
  auto e = make_engine();
  open_clip(*e, options::Denoise{Strength::Medium});
  JobRunner runner = e->runner;
  // The sink cancels the job as soon as a snapshot reports 3 frames done.
  EventLog log([runner](const JobEvent& event) {
    if (event.snapshot().done_units == 3) runner.cancel(event.snapshot().job_id);
  });
  const JobEvent exported = run_export(*e, log);
  EXPECT_EQ(final_state(exported), JobState::Cancelled);
  // The cancelled export leaves the exports folder missing or empty, records no history entry and
  // sets no last_export.
  EXPECT_TRUE(!fs::exists(e->exports()) || fs::is_empty(e->exports()));
  EXPECT_FALSE(e->core->history.latest(Module::Video));
  EXPECT_FALSE(e->core->video.lock()->last_export);
}

TEST(VideoRoad, FreeSpaceUnreadableOrShortRefusesTheExportBeforeAnyFrame) {
  auto e = make_engine();
  open_clip(*e, options::Denoise{Strength::Medium});
  // The space the Denoise export needs, which the cases bracket: one byte short fails, exactly
  // that amount completes.
  const uint64_t need = video::free_space_need(e->core->video.lock()->file->info, options::Denoise{});
  using Reading = std::expected<uint64_t, std::error_code>;
  struct Case {
    std::string name;
    Reading reading;
    std::optional<ErrorCode> code;  // none: the export completes
  };
  const std::vector<Case> cases = {
      {"unreadable", std::unexpected(std::make_error_code(std::errc::io_error)), ErrorCode::WriteDenied},
      {"one byte short", need - 1, ErrorCode::DiskFull},
      {"exactly enough", need, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path probed;
    // The stub records the folder it was asked about and returns the case's reading.
    e->core->set_free_space_probe([&](const fs::path& folder) -> Reading {
      probed = folder;
      return c.reading;
    });
    const uint64_t runs_before = e->core->inference_runs();
    const JobEvent exported = run_export(*e, EventLog(), c.name);
    EXPECT_EQ(probed, e->exports()) << c.name;
    if (!c.code) {
      EXPECT_EQ(final_state(exported), JobState::Completed) << c.name;
      continue;
    }
    ASSERT_EQ(final_state(exported), JobState::Failed) << c.name;
    EXPECT_EQ(final_error(exported)->code, *c.code) << c.name;
    // Refused before any frame: the run count is unchanged and no file is written.
    EXPECT_EQ(e->core->inference_runs(), runs_before) << c.name;
    EXPECT_FALSE(fs::exists(e->exports() / (c.name + ".mp4"))) << c.name;
  }
}

TEST(VideoRoad, VideoReplacedDuringAPreviewDiscardsTheResult) {
  auto e = make_engine();
  open_clip(*e);
  test::ClipSettings settings;
  settings.seconds = 0.5;
  ASSERT_TRUE(test::make_clip(e->root / "other.mp4", settings));
  auto other = e->core->import_video(e->root / "other.mp4");
  ASSERT_TRUE(other);
  std::shared_ptr<AppCore> core = e->core;
  // Held in a shared optional so that the copied sink can move the video out once and reset it.
  // The replacement then happens only on the first progress event with a phase.
  auto replacement = std::make_shared<std::optional<workspace::OpenVideo>>(std::move(*other));
  EventLog log([core, replacement](const JobEvent& event) {
    // The preview's first report on the job's thread: the user opens another video meanwhile.
    if (std::holds_alternative<JobEvent::Progress>(event.value) && event.snapshot().phase && *replacement) {
      core->replace_video(std::move(**replacement), options::Upscale{Scale::Two});
      replacement->reset();
    }
  });
  const JobEvent preview = run_preview(*e, log);
  EXPECT_EQ(final_state(preview), JobState::Completed);
  auto ws = e->core->video.lock();
  // The preview finishes, but its result belonged to the replaced video, so none is kept.
  EXPECT_FALSE(ws->preview);
  EXPECT_FALSE(ws->unsaved_preview);
}

TEST(VideoRoad, StartChecksRefuseWhatCannotRun) {
  // Without installed models, a preview with no video is refused, an export fails with
  // ModelMissing, and Upscale 4x is refused while the options stay at Upscale 2x.
  auto e = make_engine(/*models_installed=*/false);
  auto none = AppCore::start_video_preview(e->core, e->runner, EventLog().sink(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "no video");
  open_clip(*e);
  auto missing = AppCore::start_video_export(e->core, e->runner, EventLog().sink(), "x", e->exports());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::ModelMissing);
  auto refused = e->core->set_video_feature(options::Upscale{Scale::Four});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Video Studio supports Upscale 2× and Denoise.");
  EXPECT_EQ(e->core->video.lock()->options, FeatureOptions(options::Upscale{Scale::Two}));
}

}  // namespace
}  // namespace corvel

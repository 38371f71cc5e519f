/*
 * Unit tests for the video workspace rules: which feature options a video accepts, frame bounds
 * and times, when a stored preview counts as outdated, what replacing or closing a video resets
 * and deletes, how answers for a video that is no longer open are refused, and how export file
 * names are formed. Each test builds a VideoWorkspace through replace_video with the open_video
 * fixture, then sets fields directly and checks what store_video_preview, store_selected_frame,
 * mark_video_exported and clear_video do to them. Files written into a TempDir show which calls
 * delete files from disk.
 */
#include "corvel/video_workspace.h"

#include <gtest/gtest.h>

#include "corvel/image.h"
#include "support/temp_dir.h"

namespace corvel::workspace {
namespace {

namespace fs = std::filesystem;
using namespace options;

// Fixture video of 640x360 at 30000/1001 frames per second with a chosen frame count; the display
// path is never created on disk.
OpenVideo open_video(std::string id = "video-1", uint64_t frames = 100) {
  OpenVideo video;
  video.id = std::move(id);
  video.info.width = 640;
  video.info.height = 360;
  video.info.fps_num = 30000;
  video.info.fps_den = 1001;
  video.info.frames = frames;
  video.display = "/tmp/first-frame.png";
  return video;
}

// Upscale 4× is refused like the image-only and audio-only options, and every refusal carries the
// same message.
TEST(VideoWorkspace, OnlyUpscale2xAndDenoiseAreVideoOptions) {
  EXPECT_TRUE(check_video_options(Upscale{Scale::Two}));
  EXPECT_TRUE(check_video_options(Denoise{Strength::Light}));
  for (const FeatureOptions& refused :
       std::vector<FeatureOptions>{Upscale{Scale::Four}, Sharpen{}, Deblur{}, Trim{}, Dereverb{}, Vocals{}}) {
    auto checked = check_video_options(refused);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "Video Studio supports Upscale 2× and Denoise.");
  }
}

// With 100 frames the valid indices are 0 to 99, so 100 is the first index refused.
TEST(VideoWorkspace, FrameIndexBoundsAndTimes) {
  const OpenVideo video = open_video();
  EXPECT_TRUE(check_frame_index(video.info, 99));
  auto outside = check_frame_index(video.info, 100);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, ErrorCode::UnsupportedVideo);
  EXPECT_EQ(outside.error().message, "This frame is outside the video.");
  // 30 frames at 30000/1001 fps last 30 × 1001 / 30000 = 1.001 seconds.
  EXPECT_DOUBLE_EQ(frame_seconds(video.info, 30), 1.001);
}

// The preview belongs to frame 10, so it is judged outdated only while frame 10 is current: at
// frame 20 the change to Medium is not reported, and back at frame 10 it is.
TEST(VideoWorkspace, PreviewOfAnotherFrameIsNotOutdated) {
  VideoWorkspace ws;
  replace_video(ws, open_video(), Denoise{Strength::Light});
  ws.frame_index = 10;
  ASSERT_TRUE(
      store_video_preview(ws, "video-1", VideoPreview{"p", "", "", "", 10, Denoise{Strength::Light}}));
  EXPECT_FALSE(preview_outdated(ws));
  ws.frame_index = 20;
  ws.options = Denoise{Strength::Medium};
  EXPECT_FALSE(preview_outdated(ws));
  ws.frame_index = 10;
  EXPECT_TRUE(preview_outdated(ws));
}

// Replacing a video deletes the comparison picture file, resets the frame and the unsaved flag and
// takes the passed options, while clear_video empties the slot and sets the options back to
// Upscale 2×.
TEST(VideoWorkspace, ReplaceAndCloseDropTheComparisonPictureAndResetTheOptions) {
  test::TempDir dir;
  test::write_file(dir / "compare.png", "x");
  VideoWorkspace ws;
  replace_video(ws, open_video(), Denoise{});
  ws.export_compare = ExportCompare{"/out/a.mp4", "a.mp4", "t", dir / "compare.png", 640, 360};
  ws.frame_index = 7;
  ws.unsaved_preview = true;
  // This second replace is what removes the compare.png written above.
  replace_video(ws, open_video("video-2"), Denoise{Strength::Full});
  EXPECT_FALSE(fs::exists(dir / "compare.png"));
  EXPECT_EQ(ws.file->id, "video-2");
  EXPECT_EQ(ws.frame_index, 0u);
  EXPECT_FALSE(ws.unsaved_preview);
  EXPECT_EQ(ws.options, FeatureOptions(Denoise{Strength::Full}));
  clear_video(ws);
  EXPECT_FALSE(ws.file);
  EXPECT_EQ(ws.options, FeatureOptions(Upscale{Scale::Two}));
}

// video-2 is open, so answers tagged video-1 are refused, their extracted file is deleted and the
// workspace keeps its state.
TEST(VideoWorkspace, ResultsForAReplacedVideoAreDropped) {
  test::TempDir dir;
  VideoWorkspace ws;
  replace_video(ws, open_video("video-2"), Denoise{});
  test::write_file(dir / "frame.png", "x");
  auto selected = store_selected_frame(ws, "video-1", 5, dir / "frame.png");
  ASSERT_FALSE(selected);
  // The user replaced the video: not a fault of the program, and the page drops the answer, so no one
  // shows the frame extracted for it.
  EXPECT_EQ(selected.error().code, ErrorCode::UnsupportedVideo);
  EXPECT_EQ(selected.error().detail, "video not open");
  EXPECT_FALSE(fs::exists(dir / "frame.png"));
  EXPECT_EQ(ws.frame_index, 0u);
  // A preview for the old id is refused too, and neither the preview nor the unsaved flag is set.
  EXPECT_FALSE(store_video_preview(ws, "video-1", VideoPreview{}));
  EXPECT_FALSE(ws.preview);
  EXPECT_FALSE(ws.unsaved_preview);
}

// Storing a new preview deletes the frame and preview files of the one it replaces, and marking
// the export clears the unsaved flag, flags the preview exported and records the export.
TEST(VideoWorkspace, NewPreviewDeletesThePreviousPreviewFiles) {
  test::TempDir dir;
  test::write_file(dir / "old-frame.png", "x");
  test::write_file(dir / "old-preview.png", "x");
  VideoWorkspace ws;
  replace_video(ws, open_video(), Denoise{});
  ASSERT_TRUE(store_video_preview(
      ws, "video-1", VideoPreview{"p1", dir / "old-frame.png", dir / "old-preview.png", "", 0, Denoise{}}));
  // Cleared by hand so the check below shows that the second store sets the flag again.
  ws.unsaved_preview = false;
  ASSERT_TRUE(
      store_video_preview(ws, "video-1", VideoPreview{"p2", dir / "f.png", dir / "p.png", "", 0, Denoise{}}));
  EXPECT_FALSE(fs::exists(dir / "old-frame.png"));
  EXPECT_FALSE(fs::exists(dir / "old-preview.png"));
  EXPECT_EQ(ws.preview->id, "p2");
  EXPECT_TRUE(ws.unsaved_preview);

  mark_video_exported(ws, VideoExport{"/out/clip.mp4", *ws.file, Denoise{}});
  EXPECT_FALSE(ws.unsaved_preview);
  EXPECT_TRUE(ws.preview->exported);
  EXPECT_EQ(ws.last_export->path, "/out/clip.mp4");
}

// video_export_stem drops one trailing lowercase ".mp4" and reserve_export_paths adds ".mp4":
// "clip.MP4" keeps its suffix and becomes "clip.MP4.mp4", and "clip.mp4.mp4" loses one suffix and
// gets it back.
TEST(VideoWorkspace, ExportNamesLoseOneMp4Suffix) {
  const std::vector<std::pair<std::string, std::string>> kept = {{"clip.mp4", "clip.mp4"},
                                                                 {"clip", "clip.mp4"},
                                                                 {"clip.MP4", "clip.MP4.mp4"},
                                                                 {"clip.mp4.mp4", "clip.mp4.mp4"}};
  test::TempDir dir;
  for (const auto& [name, file] : kept) {
    auto paths = image::reserve_export_paths(dir.path(), video_export_stem(name), "mp4");
    ASSERT_TRUE(paths) << name;
    EXPECT_EQ(paths->final_path.filename(), file) << name;
  }
  // Names that leave nothing (empty or just ".mp4"), dot names and names holding a slash or
  // backslash make the reservation fail with WriteDenied.
  for (const std::string name : {"", ".mp4", ".", "..", "a/b", "a\\b"}) {
    auto paths = image::reserve_export_paths(dir.path(), video_export_stem(name), "mp4");
    ASSERT_FALSE(paths) << name;
    EXPECT_EQ(paths.error().code, ErrorCode::WriteDenied) << name;
  }
}

}  // namespace
}  // namespace corvel::workspace

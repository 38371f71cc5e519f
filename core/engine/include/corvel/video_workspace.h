// What the Video studio holds between commands: the open video, the selected frame, its last preview,
// the last export and an earlier export shown beside it. The rules are plain functions over these
// records; `AppCore` applies them under the video workspace's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/errors.h"
#include "corvel/types.h"
#include "corvel/video_export.h"
#include "corvel/workspace.h"

namespace corvel::workspace {

struct OpenVideo {
  std::string id;  // a fresh UUID, given at import
  VideoInfo info;
  std::filesystem::path display;  // the selected frame, "<uuid>-frame.png" in the temp folder
};

struct VideoPreview {
  std::string id;
  std::filesystem::path original;  // the source frame it was made from
  std::filesystem::path enhanced;  // "<uuid>-preview.png" in the temp folder
  std::string created_at;
  uint64_t frame_index = 0;
  FeatureOptions options;
  bool exported = false;
};

struct VideoExport {
  std::filesystem::path path;
  OpenVideo video;  // as it was when the export started
  FeatureOptions options;
};

struct VideoWorkspace {
  std::optional<OpenVideo> file;
  std::optional<VideoPreview> preview;
  std::optional<VideoExport> last_export;
  std::optional<ExportCompare> export_compare;
  uint64_t frame_index = 0;
  FeatureOptions options;  // Upscale 2x when empty
  bool unsaved_preview = false;
};

// The Video studio offers Upscale 2x and Denoise; anything else is refused with its message.
Result<> check_video_options(const FeatureOptions& options);

// Makes the video the open file with these options; the comparison's picture is deleted.
void replace_video(VideoWorkspace& ws, OpenVideo video, const FeatureOptions& options);
// Back to the empty workspace (Upscale 2x); the comparison's picture is deleted.
void clear_video(VideoWorkspace& ws);
// The preview is outdated when it shows the selected frame with other options than the chosen ones;
// a preview of another frame is simply not the current one.
bool preview_outdated(const VideoWorkspace& ws);

// The time of a frame in seconds from the start of the video stream.
double frame_seconds(const VideoInfo& info, uint64_t index);
// A frame index the video has; "This frame is outside the video." otherwise.
Result<> check_frame_index(const VideoInfo& info, uint64_t index);

// The answer about a video that is no longer the open one: the user replaced or closed it while the
// page still asked about it. Not a fault of the program (no internal error), and the page drops it.
AppError video_not_open();

// Shows a freshly extracted frame as the selected one, when the same video is still open; otherwise
// the picture is deleted and the answer is `video_not_open`. The open video after the change.
Result<OpenVideo> store_selected_frame(VideoWorkspace& ws, std::string_view video_id, uint64_t index,
                                       const std::filesystem::path& display);

// Stores a finished preview for the video it was made for, replacing the previous preview (whose files
// are deleted) and the comparison. False when another video (or none) is open: the preview is dropped.
bool store_video_preview(VideoWorkspace& ws, std::string_view video_id, VideoPreview preview);

// A completed export: no unsaved preview, the preview marked exported, the export remembered.
void mark_video_exported(VideoWorkspace& ws, VideoExport done);

// The export dialog's name with one trailing ".mp4" removed ("clip.mp4" and "clip" both name clip.mp4).
std::string video_export_stem(std::string_view name);

}  // namespace corvel::workspace

/*
 * Holds the video studio's workspace state: the open video, the chosen options, the selected
 * frame, the current preview and the last export, along with the temporary display files tied to
 * them. Replacing or clearing a video first discards the export comparison and its picture, then
 * resets the whole record. The store functions check the video id, so an answer that arrives for a
 * video no longer open is dropped instead of stored.
 */
#include "corvel/video_workspace.h"

#include <utility>

namespace corvel::workspace {

// Succeeds only when video::model_id finds a model for the options; the id itself is not kept.
Result<> check_video_options(const FeatureOptions& options) {
  if (auto id = video::model_id(options); !id) return fail(id.error());
  return {};
}

void replace_video(VideoWorkspace& ws, OpenVideo video, const FeatureOptions& options) {
  clear_export_compare(ws.export_compare);
  // The replaced records' frame and preview files stay until the temp folder is emptied.
  ws = VideoWorkspace{};
  ws.file = std::move(video);
  ws.options = options;
}

void clear_video(VideoWorkspace& ws) {
  clear_export_compare(ws.export_compare);
  ws = VideoWorkspace{};
}

bool preview_outdated(const VideoWorkspace& ws) {
  // Only a preview of the frame now selected can be outdated, so a missing preview or one of
  // another frame counts as current.
  if (!ws.preview || ws.preview->frame_index != ws.frame_index) return false;
  return ws.preview->options != ws.options;
}

double frame_seconds(const VideoInfo& info, uint64_t index) {
  // Frame indices start at 0, so at 30 fps frame 60 begins at 2.0 seconds.
  return static_cast<double>(index) / info.fps();
}

Result<> check_frame_index(const VideoInfo& info, uint64_t index) {
  // `frames` is a count, so the last valid index is frames - 1 and index == frames is refused.
  if (index >= info.frames) return fail(AppError::unsupported_video("This frame is outside the video."));
  return {};
}

AppError video_not_open() {
  AppError error = AppError::unsupported_video("This video is no longer open.");
  error.detail = "video not open";
  return error;
}

Result<OpenVideo> store_selected_frame(VideoWorkspace& ws, std::string_view video_id, uint64_t index,
                                       const std::filesystem::path& display) {
  // A frame decoded for a video that was replaced or closed meanwhile must not overwrite the new
  // video's state.
  if (!ws.file || ws.file->id != video_id) {
    // Nothing will show the picture: the page drops the answer.
    remove_display_file(display);
    return fail(video_not_open());
  }
  ws.file->display = display;
  ws.frame_index = index;
  return *ws.file;
}

bool store_video_preview(VideoWorkspace& ws, std::string_view video_id, VideoPreview preview) {
  if (!ws.file || ws.file->id != video_id) return false;
  // Only the current preview refers to these files, so they are removed before the record is
  // overwritten.
  if (ws.preview) {
    remove_display_file(ws.preview->original);
    remove_display_file(ws.preview->enhanced);
  }
  clear_export_compare(ws.export_compare);
  ws.preview = std::move(preview);
  ws.unsaved_preview = true;
  return true;
}

void mark_video_exported(VideoWorkspace& ws, VideoExport done) {
  ws.unsaved_preview = false;
  if (ws.preview) ws.preview->exported = true;
  ws.last_export = std::move(done);
}

std::string video_export_stem(std::string_view name) {
  constexpr std::string_view kSuffix = ".mp4";
  // Only a lowercase ".mp4" is stripped: "clip.mp4" gives "clip", while "clip.MP4" stays whole.
  if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return std::string(name);
}

}  // namespace corvel::workspace

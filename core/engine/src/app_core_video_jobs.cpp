// The Video studio's road: opening a video and choosing its frame, the checks before a job, one frame
// through the model, the preview of one frame and the export of every frame as background jobs, and
// the retry of a video history entry.
#include <limits>

#include "corvel/app_core.h"
#include "corvel/tiling.h"
#include "corvel/video_export.h"
#include "job_start.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

// A null pointer counts as not cancelled, so callers that have no cancel flag can pass nullptr and
// always get false.
bool is_set(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// A display picture read back as 8-bit RGB.
JobResult<image::DecodedImage> read_display_png(const fs::path& path) {
  // Any import failure is reported as CorruptFile, whatever the underlying error was, and only the
  // decoded image is kept from what the import returns.
  auto decoded = image::import_from_path(path);
  if (!decoded) return job_failed(AppError::make(ErrorCode::CorruptFile));
  return std::move(decoded->image);
}

}  // namespace

// ---- Video workspace ---------------------------------------------------------------------------------

Result<workspace::OpenVideo> AppCore::import_video(const fs::path& path) const {
  // The probe runs first, so a file that cannot be probed makes no frame file. Frame 0 is then
  // extracted into the temp folder, and each import gets a fresh id, so importing the same path
  // twice yields two different ids.
  auto info = video_tools.probe(path);
  if (!info) return fail(info.error());
  auto first = video_tools.extract_frame(*info, 0, paths.temp());
  if (!first) return fail(first.error());
  return workspace::OpenVideo{new_uuid(), std::move(*info), std::move(*first)};
}

void AppCore::replace_video(workspace::OpenVideo opened, const FeatureOptions& options) {
  workspace::replace_video(*video.lock(), std::move(opened), options);
}

void AppCore::clear_video() { workspace::clear_video(*video.lock()); }

Result<> AppCore::set_video_feature(const FeatureOptions& options) {
  // Options are checked before the lock is taken, so invalid options leave the workspace
  // unchanged.
  if (auto checked = workspace::check_video_options(options); !checked) return checked;
  video.lock()->options = options;
  return {};
}

// The lock is taken twice. The first time it copies the video info, the slow frame extraction runs
// without it, and the second time store_selected_frame is given the video id again, because
// another video may have been opened in the meantime.
Result<AppCore::SelectedFrame> AppCore::select_video_frame(std::string_view video_id, uint64_t index) {
  VideoInfo info;
  {
    auto ws = video.lock();
    if (!ws->file || ws->file->id != video_id) return fail(workspace::video_not_open());
    info = ws->file->info;
  }
  // The index is checked before the timestamp is computed and before any frame is extracted.
  if (auto inside = workspace::check_frame_index(info, index); !inside) return fail(inside.error());
  const double seconds = workspace::frame_seconds(info, index);
  auto display = video_tools.extract_frame(info, index, paths.temp());
  if (!display) return fail(display.error());

  workspace::OpenVideo now;
  {
    auto ws = video.lock();
    auto stored = workspace::store_selected_frame(*ws, video_id, index, *display);
    if (!stored) return fail(stored.error());
    now = std::move(*stored);
  }
  // This runs after the lock is released because refresh_video_export_compare_frame takes the lock
  // itself.
  refresh_video_export_compare_frame(index);
  return SelectedFrame{std::move(now), seconds};
}

// It returns at once unless the current frame is still index and an export comparison exists. The
// id, options and comparison are copied so the slow probe and extraction can run without the lock.
void AppCore::refresh_video_export_compare_frame(uint64_t index) {
  workspace::ExportCompare compare;
  std::optional<std::string> open_id;
  FeatureOptions options;
  {
    auto ws = video.lock();
    if (ws->frame_index != index || !ws->export_compare) return;
    compare = *ws->export_compare;
    if (ws->file) open_id = ws->file->id;
    options = ws->options;
  }
  // The earlier export's frame is made without the lock; a change of the workspace meanwhile wins.
  compare.picture.reset();
  if (auto exported = video_tools.probe(compare.export_path)) {
    if (auto frame = video_tools.extract_frame(*exported, index, paths.temp())) compare.picture = *frame;
  }
  std::optional<workspace::ExportCompare> fresh(std::move(compare));
  auto ws = video.lock();
  // Both sides are optionals, so "no file then" and "no file now" compare equal, and a different
  // open video does not.
  const std::optional<std::string> now_id = ws->file ? std::optional(ws->file->id) : std::nullopt;
  if (now_id == open_id && ws->frame_index == index && ws->options == options && ws->export_compare &&
      ws->export_compare->same_export(*fresh)) {
    // The comparison it replaces is cleared first. When the workspace has moved on, the freshly
    // made one is cleared instead and nothing is stored.
    workspace::clear_export_compare(ws->export_compare);
    ws->export_compare = std::move(fresh);
  } else {
    workspace::clear_export_compare(fresh);
  }
}

// Checks run in this order and the first failure is returned: hardware, then, under the lock, the
// open file, the output limits for its size, the model id for the options, and whether that model
// is downloaded.
Result<> AppCore::validate_video_job() {
  if (auto hardware = hardware_error()) return fail(*hardware);
  auto ws = video.lock();
  if (!ws->file) return fail(AppError::internal("no video"));
  const VideoInfo& info = ws->file->info;
  if (auto fits = FeatureOptions::validate_output(ws->options, Module::Video, info.width, info.height); !fits)
    return fits;
  auto model = video::model_id(ws->options);
  if (!model) return fail(model.error());
  if (auto path = manifest.require_downloaded(models_dir, *model); !path) return fail(path.error());
  return {};
}

// A cancel is checked before any model lookup. Models marked dynamic in the manifest get the whole
// frame through process_frame. Any other model, including one with no manifest entry, goes through
// the tiled path without alpha, and its RGB is copied out into the returned vector.
JobResult<std::vector<uint8_t>> AppCore::process_video_frame(std::vector<uint8_t> frame, uint32_t width,
                                                             uint32_t height, const FeatureOptions& options,
                                                             const std::atomic<bool>* cancel) {
  if (is_set(cancel)) return job_cancelled();
  auto model = video::model_id(options);
  if (!model) return job_failed(model.error());
  auto model_path = manifest.require_downloaded(models_dir, *model);
  if (!model_path) return job_failed(model_path.error());
  const uint32_t scale = inference::InferenceEngine::model_scale(manifest, *model);
  const models::ManifestEntry* entry = manifest.find(*model);

  JobResult<std::vector<uint8_t>> enhanced;
  if (entry && entry->dynamic) {
    enhanced = tiling::process_frame(*inference, *model_path, *model, scale, frame, width, height,
                                     RunControl{.cancel = cancel});
  } else {
    const uint32_t tile = manifest.tile_size(*model);
    // This is thrown instead of returned as an error: below this size the unsigned subtraction for
    // the step on the next line would wrap around.
    if (tile < 2 * tiling::kMargin) throw std::logic_error("tile input must fit 32 px margins");
    const tiling::TiledImage tiled{*model,       scale, tile,  tile - 2 * tiling::kMargin, options, frame,
                                   std::nullopt, width, height};
    auto processed = tiling::process_image(*inference, *model_path, tiled, RunControl{.cancel = cancel});
    if (processed) {
      enhanced = std::vector<uint8_t>(processed->rgb.begin(), processed->rgb.end());
    } else {
      enhanced = std::unexpected(processed.error());
    }
  }
  // A cancel that lands while the model runs turns a finished frame into a cancelled result rather
  // than returning it.
  if (enhanced && is_set(cancel)) return job_cancelled();
  return enhanced;
}

// ---- Video jobs --------------------------------------------------------------------------------------

Result<std::optional<JobProgress>> AppCore::start_video_preview(const std::shared_ptr<AppCore>& core,
                                                                JobRunner& runner, JobEventSink sink,
                                                                std::optional<uint64_t> frame) {
  // validate_video_job takes and releases the lock, so the file is checked again below under a
  // second lock before it is copied.
  if (auto allowed = core->update_gate.ensure_jobs_allowed(); !allowed) return fail(allowed.error());
  if (auto valid = core->validate_video_job(); !valid) return fail(valid.error());
  workspace::OpenVideo open;
  FeatureOptions options;
  uint64_t index = 0;
  {
    auto ws = core->video.lock();
    if (!ws->file) return fail(AppError::internal("no file"));
    open = *ws->file;
    options = ws->options;
    // With no frame given, the workspace's current frame is used. The index is not checked against
    // the frame count here.
    index = frame.value_or(ws->frame_index);
  }
  // A preview is one unit of Frames progress, reported as done at boundary(1).
  const JobSpec job{1, options.feature(), ProgressUnit::Frames, Module::Video, JobType::Preview};
  return started(runner.start(
      job, std::move(sink),
      [core, open = std::move(open), options, index](JobContext& ctx) {
        return core->run_video_preview(ctx, open, options, index);
      },
      [core] { core->inference->drop_sessions(); }));
}

JobResult<> AppCore::run_video_preview(JobContext& ctx, const workspace::OpenVideo& open,
                                       const FeatureOptions& options, uint64_t index) {
  // Reports zero frames done before anything is extracted. A failed report ends the job with no
  // file made.
  if (auto reported = ctx.boundary(0); !reported) return reported;
  auto original = video_tools.extract_frame_cancellable(open.info, index, paths.temp(), ctx.cancel);
  if (!original) return std::unexpected(original.error());
  auto decoded = read_display_png(*original);
  if (!decoded) {
    // The extracted frame is deleted because nothing will reference it once decoding has failed.
    workspace::remove_display_file(*original);
    return std::unexpected(decoded.error());
  }
  (void)ctx.set_phase(JobPhase::LoadingModel);  // a cancel here is seen by the model run itself
  auto enhanced = process_video_frame(std::move(decoded->rgb), open.info.width, open.info.height, options,
                                      ctx.cancel.get());
  if (!enhanced) return std::unexpected(enhanced.error());
  if (auto phase = ctx.set_phase(JobPhase::Processing); !phase) return phase;

  // The enhanced pixels are written at the export size, so the model output must measure
  // size.width by size.height.
  const video::ExportSize size = video::export_size(open.info, options);
  const fs::path preview_path = paths.temp() / (new_uuid() + "-preview.png");
  if (auto written = image::write_display_png(preview_path, *enhanced, std::nullopt, size.width, size.height);
      !written) {
    return job_failed(written.error());
  }
  // The single unit is reported as done only once the preview picture exists on disk, and before
  // it is stored in the workspace.
  if (auto reported = ctx.boundary(1); !reported) return reported;

  workspace::VideoPreview preview{
      new_uuid(), *original, preview_path, history::created_at_text(std::chrono::system_clock::now()),
      index,      options,   false};
  auto ws = video.lock();
  // Made for a video that is no longer open: the result is dropped and the job still completes.
  workspace::store_video_preview(*ws, open.id, std::move(preview));
  return {};
}

Result<std::optional<JobProgress>> AppCore::start_video_export(const std::shared_ptr<AppCore>& core,
                                                               JobRunner& runner, JobEventSink sink,
                                                               std::string name, fs::path folder) {
  if (auto allowed = core->update_gate.ensure_jobs_allowed(); !allowed) return fail(allowed.error());
  if (auto valid = core->validate_video_job(); !valid) return fail(valid.error());
  workspace::OpenVideo open;
  FeatureOptions options;
  {
    auto ws = core->video.lock();
    // The previous export is forgotten before the file check, so it is reset even when the job is
    // then refused.
    ws->last_export.reset();
    if (!ws->file) return fail(AppError::internal("no file"));
    open = *ws->file;
    options = ws->options;
  }
  // Progress runs in Frames up to the video's frame count, and each frame the export reports moves
  // the boundary on.
  const JobSpec job{open.info.frames, options.feature(), ProgressUnit::Frames, Module::Video,
                    JobType::Export};
  return started(runner.start(
      job, std::move(sink),
      [core, open = std::move(open), options, name = std::move(name), folder = std::move(folder)](
          JobContext& ctx) { return core->run_video_export(ctx, open, options, name, folder); },
      // The partial file is removed by the export's own guard whatever the outcome.
      [core] { core->inference->drop_sessions(); }));
}

JobResult<> AppCore::run_video_export(JobContext& ctx, const workspace::OpenVideo& open,
                                      const FeatureOptions& options, const std::string& name,
                                      const fs::path& folder) {
  // Options are checked again inside the job. A cancel is then looked at before the encoder
  // lookup, which is cancellable itself.
  if (auto reported = ctx.boundary(0); !reported) return reported;
  if (auto checked = workspace::check_video_options(options); !checked) return job_failed(checked.error());
  if (ctx.cancel->load(std::memory_order_acquire)) return job_cancelled();
  auto encoder_name = video_tools.encoder_cancellable(ctx.cancel);
  if (!encoder_name) return std::unexpected(encoder_name.error());

  const VideoInfo& info = open.info;
  // A folder still to be created is measured on its nearest existing parent; a volume whose free space
  // cannot be read at all is no place to write a long export into.
  auto available = free_space_(folder);
  // Unlike an image export, an unreadable free-space figure fails the export here, as WriteDenied.
  if (!available) return job_failed(AppError::make(ErrorCode::WriteDenied));
  if (*available < video::free_space_need(info, options))
    return job_failed(AppError::make(ErrorCode::DiskFull));
  // The output names are reserved before the folder is created.
  auto reserved = image::reserve_export_paths(folder, workspace::video_export_stem(name), "mp4");
  if (!reserved) return job_failed(reserved.error());
  if (auto made = ensure_export_destination(folder); !made) return job_failed(made.error());
  // Every early return after this point leaves the partial file to this guard, which deletes it
  // unless keep() is called.
  auto partial = video::PartialOutput::create(reserved->partial_path);
  if (!partial) return job_failed(partial.error());

  fs::path final_path = reserved->final_path;
  // Each decoded frame passes through process_video_frame one at a time, and each progress count
  // goes to ctx.boundary. On success the published path is returned.
  auto published = video::run_export(
      video_tools.ffmpeg, info, options, *encoder_name, final_path, partial->path(), ctx.cancel,
      [&](std::vector<uint8_t> frame) {
        return process_video_frame(std::move(frame), info.width, info.height, options, ctx.cancel.get());
      },
      [&](uint64_t frames_done) { return ctx.boundary(frames_done); });
  if (!published) return std::unexpected(published.error());
  partial->keep();  // published under its final name: nothing is left to delete

  const video::ExportSize size = video::export_size(info, options);
  // The history entry records the encoded dimensions, not the model's output size.
  const history::ExportRecord record{*published,          info.path, "mp4",        size.encoded_width,
                                     size.encoded_height, options,   Module::Video};
  if (auto recorded = history.record_video(record, video_tools.ffmpeg, info.duration); !recorded)
    return job_failed(recorded.error());
  // The export is noted against the snapshot taken when the job started, and mark_video_exported
  // receives that snapshot to compare with what is open now.
  workspace::mark_video_exported(*video.lock(), workspace::VideoExport{*published, open, options});
  return {};
}

// ---- Retry from the history --------------------------------------------------------------------------

Result<> AppCore::apply_video_retry(const history::HistoryEntry& entry, const FeatureOptions& options) {
  // The options are applied and any old comparison is cleared at once. The open id and frame are
  // noted so the slow probe below can run without the lock.
  std::optional<std::string> noted_id;
  uint64_t noted_frame = 0;
  {
    auto ws = video.lock();
    ws->options = options;
    workspace::clear_export_compare(ws->export_compare);
    if (ws->file) noted_id = ws->file->id;
    noted_frame = ws->frame_index;
  }

  std::optional<workspace::ExportCompare> compare;
  const fs::path export_path(entry.export_path);
  std::error_code ec;
  // The error_code overload never throws. An unreadable path reads as not a regular file, which
  // leaves no comparison.
  if (fs::is_regular_file(export_path, ec)) {
    auto exported = video_tools.probe(export_path);
    // A failed probe returns after the options were already applied and the old comparison was
    // already cleared.
    if (!exported) return fail(exported.error());
    compare = workspace::ExportCompare{export_path,  entry.export_name, entry.created_at,
                                       std::nullopt, exported->width,   exported->height};
    // A damaged export that still probes gives a comparison without a picture.
    if (auto frame = video_tools.extract_frame(*exported, noted_frame, paths.temp()))
      compare->picture = *frame;
  }

  auto ws = video.lock();
  const std::optional<std::string> open_id = ws->file ? std::optional(ws->file->id) : std::nullopt;
  // The comparison is installed only if the same video, frame and options are still current.
  // Otherwise it is cleared, which also covers an absent comparison.
  if (compare && open_id == noted_id && ws->frame_index == noted_frame && ws->options == options) {
    workspace::clear_export_compare(ws->export_compare);
    ws->export_compare = std::move(compare);
  } else {
    workspace::clear_export_compare(compare);
  }
  return {};
}

}  // namespace corvel

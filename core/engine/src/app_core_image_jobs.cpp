// The image studio's road: a preview or an export as a background job, the tiled model run over the
// open image, the processed result kept in the workspace, and the export file with its history entry.
#include <unistd.h>

#include <limits>

#include "corvel/app_core.h"
#include "corvel/tiling.h"
#include "job_start.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

// `JobContext::boundary` caps the units done at the job's total: this reports them all.
constexpr uint64_t kAllUnits = std::numeric_limits<uint64_t>::max();

Result<uint32_t> tile_edge(const models::Manifest& manifest, std::string_view model_id) {
  const uint32_t tile = manifest.tile_size(model_id);
  if (tile < 2 * tiling::kMargin) return fail(AppError::internal("tile input must fit 32 px margins"));
  return tile;
}

Result<uint64_t> tile_count(const models::Manifest& manifest, std::string_view model_id, uint32_t width,
                            uint32_t height) {
  auto tile = tile_edge(manifest, model_id);
  if (!tile) return fail(tile.error());
  auto grid = tiling::grid(width, height, *tile - 2 * tiling::kMargin);
  if (!grid) return fail(grid.error());
  return grid->tiles;
}

JobResult<> done(const JobResult<workspace::ProcessedImage>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// The open image, when its processed output stays within the limits; called under the workspace lock.
Result<const image::DecodedImage*> open_image_that_fits(const workspace::ImageWorkspace& ws) {
  if (!ws.file) return fail(AppError::internal("no file"));
  const image::DecodedImage& decoded = ws.file->decoded();
  if (auto fits = FeatureOptions::validate_output(ws.options, Module::Image, decoded.width, decoded.height);
      !fits) {
    return fail(fits.error());
  }
  return &decoded;
}

}  // namespace

Result<std::optional<JobProgress>> AppCore::start_preview(const std::shared_ptr<AppCore>& core,
                                                          JobRunner& runner, JobEventSink sink) {
  if (auto allowed = core->update_gate.ensure_jobs_allowed(); !allowed) return fail(allowed.error());
  if (auto hardware = core->hardware_error()) return fail(*hardware);

  workspace::OpenImage open;
  FeatureOptions options;
  {
    auto ws = core->image.lock();
    auto checked = open_image_that_fits(*ws);
    if (!checked) return fail(checked.error());
    open = *ws->file;  // shares the pixels: nothing large is copied under the lock
    options = ws->options;
  }

  const workspace::ModelChoice model = workspace::model_for(options);
  auto model_path = core->manifest.require_downloaded(core->models_dir, model.model_id);
  if (!model_path) return fail(model_path.error());
  const image::DecodedImage& decoded = open.decoded();
  auto total = tile_count(core->manifest, model.model_id, decoded.width, decoded.height);
  if (!total) return fail(total.error());

  ProcessingInput input{model.model_id,
                        std::move(*model_path),
                        inference::InferenceEngine::model_scale(core->manifest, model.model_id),
                        options,
                        open.source,
                        open.id,
                        /*preview=*/true};
  const JobSpec job{*total, model.feature, ProgressUnit::Tiles, Module::Image, JobType::Preview};
  return started(runner.start(
      job, std::move(sink),
      [core, input = std::move(input)](JobContext& ctx) { return done(core->run_processing(ctx, input)); },
      [core] { core->inference->drop_sessions(); }));
}

Result<std::optional<JobProgress>> AppCore::start_export(const std::shared_ptr<AppCore>& core,
                                                         JobRunner& runner, JobEventSink sink,
                                                         ImageExportRequest request) {
  if (auto allowed = core->update_gate.ensure_jobs_allowed(); !allowed) return fail(allowed.error());
  if (auto acceptable = image::check_export_request(request.name, request.format, request.quality);
      !acceptable) {
    return fail(acceptable.error());
  }

  workspace::OpenImage open;
  FeatureOptions options;
  bool reuse = false;
  {
    auto ws = core->image.lock();
    auto checked = open_image_that_fits(*ws);
    if (!checked) return fail(checked.error());
    const image::DecodedImage& decoded = **checked;
    if (request.format == image::ImageFileFormat::Webp) {
      const auto [width, height] = workspace::output_size(ws->options, decoded.width, decoded.height);
      if (auto fits_webp = image::reject_webp_export(width, height); !fits_webp)
        return fail(fits_webp.error());
    }
    // The copy shares the source pixels and the processed result: starting the export of a very large
    // image copies no pixel under the lock.
    open = *ws->file;
    options = ws->options;
    // Decided on the same view of the workspace as the copy, so the result it reuses is the one the
    // copy carries.
    reuse = workspace::can_reuse_export(*ws, options);
  }
  if (auto hardware = core->hardware_error()) return fail(*hardware);

  uint64_t total = 1;
  if (!reuse) {
    const image::DecodedImage& decoded = open.decoded();
    auto tiles =
        tile_count(core->manifest, workspace::model_for(options).model_id, decoded.width, decoded.height);
    if (!tiles) return fail(tiles.error());
    total = *tiles;
  }

  auto slot = std::make_shared<workspace::Locked<std::optional<fs::path>>>();
  const JobSpec job{total, workspace::model_for(options).feature, ProgressUnit::Tiles, Module::Image,
                    JobType::Export};
  return started(runner.start(
      job, std::move(sink),
      [core, open = std::move(open), options, reuse, request = std::move(request), slot](JobContext& ctx) {
        return core->run_export_job(ctx, open, options, reuse, request, slot);
      },
      [core, slot] {
        core->inference->drop_sessions();
        std::optional<fs::path> partial = std::exchange(*slot->lock(), std::nullopt);
        if (partial) ::unlink(partial->c_str());
      }));
}

JobResult<workspace::ProcessedImage> AppCore::run_processing(JobContext& ctx, const ProcessingInput& input) {
  auto tile = tile_edge(manifest, input.model_id);
  if (!tile) return job_failed(tile.error());
  const image::DecodedImage& decoded = input.source->image;
  const tiling::TiledImage tiled{input.model_id,
                                 input.model_scale,
                                 *tile,
                                 *tile - 2 * tiling::kMargin,
                                 input.options,
                                 decoded.rgb,
                                 image::alpha_view(decoded.alpha),
                                 decoded.width,
                                 decoded.height};
  // The phase goes back to "processing" after the model had to be loaded.
  bool processing = false;
  const auto on_loading = [&] {
    processing = false;
    (void)ctx.set_phase(JobPhase::LoadingModel);  // a cancel here is seen by the model run itself
  };
  const auto progress = [&](uint64_t tiles_done) -> JobResult<> {
    if (!processing) {
      if (auto phase = ctx.set_phase(JobPhase::Processing); !phase) return phase;
      processing = true;
    }
    return ctx.boundary(tiles_done);
  };
  auto pixels = tiling::process_image(
      *inference, input.model_path, tiled,
      RunControl{.cancel = ctx.cancel.get(), .progress = progress, .on_loading = on_loading});
  if (!pixels) return std::unexpected(pixels.error());

  const std::string preview_id = new_uuid();
  const fs::path display = paths.temp() / (input.preview ? input.image_id + "-" + preview_id + "-enhanced.png"
                                                         : input.image_id + "-enhanced.png");
  const auto [width, height] = workspace::output_size(input.options, decoded.width, decoded.height);
  if (auto written =
          image::write_display_png(display, pixels->rgb, image::alpha_view(pixels->alpha), width, height);
      !written) {
    return job_failed(written.error());
  }
  workspace::ProcessedImage result{std::make_shared<const tiling::ProcessedImage>(std::move(*pixels)), width,
                                   height, input.options};

  auto ws = image.lock();
  // A result is kept only for the image it was made from: another image may have been opened meanwhile.
  if (ws->file && ws->file->id == input.image_id) {
    ws->file->processed = result;
    if (input.preview) {
      std::optional<fs::path> old_display;
      if (ws->preview) old_display = ws->preview->enhanced;
      workspace::clear_export_compare(ws->export_compare);
      ws->preview = workspace::ImagePreview{preview_id, display, input.options, false};
      if (old_display && *old_display != display) workspace::remove_display_file(*old_display);
      ws->preview_outdated = false;
      ws->unsaved_preview = true;
    }
  }
  // Reported while the lock is held, so the interface never sees all units done before the result is
  // in the workspace.
  if (auto reported = ctx.boundary(kAllUnits); !reported) return std::unexpected(reported.error());
  return result;
}

JobResult<> AppCore::run_export_job(JobContext& ctx, const workspace::OpenImage& open,
                                    const FeatureOptions& options, bool reuse,
                                    const ImageExportRequest& request, const OutputSlot& slot) {
  const image::DecodedImage& decoded = open.decoded();
  const auto [out_width, out_height] = workspace::output_size(options, decoded.width, decoded.height);
  // Four bytes per output pixel, before any model work. A folder that cannot be looked at is not held
  // against the export: creating it below reports the real problem.
  if (auto available = free_space_(request.folder);
      available && *available < 4 * uint64_t{out_width} * out_height) {
    return job_failed(AppError::make(ErrorCode::DiskFull));
  }
  if (auto phase = ctx.set_phase(JobPhase::Processing); !phase) return phase;

  // What is encoded is the result this export stands for: the reused preview's, or its own run's. The
  // workspace may hold another image's result by now.
  workspace::ProcessedImage result;
  if (reuse) {
    if (auto reported = ctx.boundary(0); !reported) return reported;
    if (!open.processed) return job_failed(AppError::internal("missing processed cache"));
    result = *open.processed;
  } else {
    const workspace::ModelChoice model = workspace::model_for(options);
    auto model_path = manifest.require_downloaded(models_dir, model.model_id);
    if (!model_path) return job_failed(model_path.error());
    auto made =
        run_processing(ctx, ProcessingInput{model.model_id, std::move(*model_path),
                                            inference::InferenceEngine::model_scale(manifest, model.model_id),
                                            options, open.source, open.id, /*preview=*/false});
    if (!made) return std::unexpected(made.error());
    result = std::move(*made);
  }

  if (auto phase = ctx.set_phase(JobPhase::Encoding); !phase) return phase;
  if (auto reported = ctx.boundary(kAllUnits); !reported) return reported;
  if (auto folder = ensure_export_destination(request.folder); !folder) return job_failed(folder.error());
  auto reserved = image::reserve_export_paths(request.folder, request.name, image::extension(request.format));
  if (!reserved) return job_failed(reserved.error());
  fs::path final_path = reserved->final_path;
  // The clean-up deletes the partial file only once this export created it: a partial file of the same
  // name that appeared after the reservation is somebody else's and stays.
  const auto own_partial = [&slot, &reserved] { *slot->lock() = reserved->partial_path; };
  if (auto written = image::write_export(final_path, reserved->partial_path, request.format, request.quality,
                                         result.pixels->rgb, image::alpha_view(result.pixels->alpha),
                                         result.width, result.height, request.white_background, own_partial);
      !written) {
    return job_failed(written.error());
  }
  slot->lock()->reset();  // published: nothing is left for the clean-up to delete

  // A cancel that arrives while the file is written leaves the published file without an entry.
  if (auto reported = ctx.boundary(kAllUnits); !reported) return reported;
  const history::ExportRecord record{
      final_path,   open.source->path, std::string(workspace::format_name(request.format)),
      result.width, result.height,     options,
      Module::Image};
  if (auto recorded = history.record_image(record); !recorded) return job_failed(recorded.error());
  mark_exported();
  return {};
}

}  // namespace corvel

// The engine facade: construction, the image workspace's operations outside jobs, and the retry of a
// history entry.
#include "corvel/app_core.h"

#include "corvel/ffmpeg.h"
#include "corvel/platform/free_space.h"

namespace corvel {

namespace fs = std::filesystem;

// Bundles what the constructor needs, so that create_with_manifest can build every piece first and
// hand them over in one value.
struct AppCore::Parts {
  AppPaths paths;
  fs::path models_dir;
  models::Manifest manifest;
  std::shared_ptr<std::atomic<uint64_t>> runs;
  std::shared_ptr<inference::InferenceEngine> inference;
  update::UpdateGate update_gate;
  std::optional<std::string> h264_encoder;
};

// Each piece of Parts is moved into its member. The history is loaded from the "history" folder
// under the data path, and the image and audio tools come from their sidecar executables.
AppCore::AppCore(Parts parts)
    : update_gate(std::move(parts.update_gate)),
      audio_tools(audio::AudioTools::sidecar()),
      video_tools{ffmpeg::sidecar(ffmpeg::Tool::Ffmpeg),
                  ffmpeg::sidecar(ffmpeg::Tool::Ffprobe),
                  std::move(parts.h264_encoder),
                  {},
                  std::nullopt},
      inference(std::move(parts.inference)),
      history(history::HistoryStore::load(parts.paths.data() / "history")),
      manifest(std::move(parts.manifest)),
      models_dir(std::move(parts.models_dir)),
      paths(std::move(parts.paths)),
      runs_(std::move(parts.runs)),
      free_space_(platform::free_space) {}

Result<std::shared_ptr<AppCore>> AppCore::create(AppPaths paths, fs::path models_dir, const Config& config,
                                                 update::UpdateGate update_gate) {
  // Uses the bundled manifest text; create_with_manifest lets a caller supply other text.
  return create_with_manifest(std::move(paths), std::move(models_dir), config, std::move(update_gate),
                              models::bundled_text());
}

Result<std::shared_ptr<AppCore>> AppCore::create_with_manifest(AppPaths paths, fs::path models_dir,
                                                               const Config& config,
                                                               update::UpdateGate update_gate,
                                                               std::string_view manifest_text) {
  // One counter is shared: the engine's inference counter wraps it, and the core keeps it as
  // runs_.
  auto runs = std::make_shared<std::atomic<uint64_t>>(0);
  auto engine = inference::InferenceEngine::create(config.cpu_only, paths.cache(),
                                                   std::make_shared<inference::AtomicInferenceCounter>(runs));
  // An engine that cannot be created stops construction before the manifest is parsed.
  if (!engine) return fail(engine.error());
  auto manifest = models::Manifest::parse(manifest_text);
  // The parser's own error is dropped; any parse failure becomes one internal error.
  if (!manifest) return fail(AppError::internal("invalid manifest"));
  // The history is loaded as the record is built; the workspaces start empty with Upscale 2x.
  return std::shared_ptr<AppCore>(
      new AppCore(Parts{std::move(paths), std::move(models_dir), std::move(*manifest), std::move(runs),
                        std::move(*engine), std::move(update_gate), config.h264_encoder}));
}

std::optional<AppError> AppCore::hardware_error() const {
  // Only Unsupported is an error; every other hardware value gives nullopt.
  if (hardware == Hardware::Unsupported) return AppError::make(ErrorCode::GpuUnsupported);
  return std::nullopt;
}

// ---- Image workspace ---------------------------------------------------------------------------------

Result<workspace::OpenImage> AppCore::import_image(const fs::path& path) const {
  auto imported = image::import_from_path(path);
  if (!imported) return fail(imported.error());
  workspace::OpenImage open;
  open.id = new_uuid();
  // The display PNG is named after the new id, so two imports of one path never share a temp file.
  open.display = paths.temp() / (open.id + "-source.png");
  const image::DecodedImage& decoded = imported->image;
  if (auto written = image::write_display_png(open.display, decoded.rgb, image::alpha_view(decoded.alpha),
                                              decoded.width, decoded.height);
      !written) {
    return fail(written.error());
  }
  // Moved only after the PNG is written, because decoded is a reference into *imported. The file
  // is held as shared const, so copies of the open image share one import.
  open.source = std::make_shared<const image::ImportedFile>(std::move(*imported));
  return open;
}

void AppCore::replace_workspace_file(workspace::OpenImage opened, const FeatureOptions& options) {
  // image.lock() returns a guard that holds the workspace lock until the end of the statement; the
  // setters below work the same way.
  workspace::replace_file(*image.lock(), std::move(opened), options);
}

void AppCore::clear_file() { workspace::clear_file(*image.lock()); }

void AppCore::set_feature(const FeatureOptions& options) { workspace::set_feature(*image.lock(), options); }

void AppCore::mark_exported() { workspace::mark_exported(*image.lock()); }

std::vector<workspace::FeatureRow> AppCore::features_for(uint32_t width, uint32_t height) const {
  return workspace::image_features(width, height, manifest, models_dir);
}

bool AppCore::can_reuse_export(const FeatureOptions& options) {
  return workspace::can_reuse_export(*image.lock(), options);
}

Result<workspace::ExportDefaults> AppCore::export_defaults(const Settings& settings,
                                                           const std::optional<fs::path>& folder_override) {
  workspace::ExportDefaults out;
  {
    auto ws = image.lock();
    // Without an open file there are no defaults to compute.
    if (!ws->file) return fail(AppError::internal("no file"));
    const image::DecodedImage& decoded = ws->file->decoded();
    out.name = image::default_export_name(workspace::export_stem(ws->file->source->path), ws->options);
    // The output size follows the chosen options. For example, 2x on a 1000x800 source gives
    // 2000x1600 when the options scale by two.
    std::tie(out.output_width, out.output_height) =
        workspace::output_size(ws->options, decoded.width, decoded.height);
    out.white_background = workspace::white_background_default(decoded);
    out.format = decoded.format;
  }
  // Probing the folders touches the disk: done after the lock is released.
  out.folder = resolve_export_folder(Module::Image, settings, folder_override);
  return out;
}

// ---- Retry from the history ------------------------------------------------------------------------------

Result<> AppCore::apply_retry(const history::HistoryEntry& entry) {
  // Options come from the entry itself, not from the current workspace. Only image entries
  // continue past the two module checks.
  const FeatureOptions options = history::HistoryStore::entry_options(entry);
  if (entry.module == Module::Video) return apply_video_retry(entry, options);
  if (entry.module == Module::Audio) return apply_audio_retry(entry, options);

  std::optional<std::string> noted_id;
  FeatureOptions noted_options;
  {
    auto ws = image.lock();
    // Options are fitted to the open file's size. With no file open, the workspace keeps its
    // options unchanged.
    if (ws->file)
      ws->options = workspace::fit_options(options, ws->file->decoded().width, ws->file->decoded().height);
    workspace::clear_export_compare(ws->export_compare);
    // The file id and options are noted so that the later check can see whether the workspace
    // changed while the lock was released.
    if (ws->file) noted_id = ws->file->id;
    noted_options = ws->options;
  }

  // The earlier export is decoded and copied without the lock; a change of the workspace meanwhile wins.
  std::optional<workspace::ExportCompare> compare;
  const fs::path export_path(entry.export_path);
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be checked counts as no export, and
  // the retry succeeds without a comparison.
  if (fs::is_regular_file(export_path, ec)) {
    auto decoded = image::import_from_path(export_path);
    // An upscale may be larger than any image the studio opens: an export that cannot be shown is no
    // comparison, and the user's own file opened well.
    if (!decoded && decoded.error().code == ErrorCode::TooLarge) return {};
    // Any other failure fails the retry, although the options set above stay applied.
    if (!decoded) return fail(decoded.error());
    const image::DecodedImage& picture = decoded->image;
    const fs::path display = paths.temp() / (new_uuid() + "-export-compare.png");
    if (auto written = image::write_display_png(display, picture.rgb, image::alpha_view(picture.alpha),
                                                picture.width, picture.height);
        !written) {
      return fail(written.error());
    }
    compare = workspace::ExportCompare{export_path, entry.export_name, entry.created_at,
                                       display,     picture.width,     picture.height};
  }

  auto ws = image.lock();
  // A file closed meanwhile gives nullopt here. That differs from a noted id such as "abc", so the
  // comparison is discarded.
  const std::optional<std::string> open_id = ws->file ? std::optional(ws->file->id) : std::nullopt;
  // The comparison is installed only if it exists, the same file is open (or none was open both
  // times), and the options are unchanged.
  if (compare && open_id == noted_id && ws->options == noted_options) {
    // The earlier comparison is cleared before being replaced.
    workspace::clear_export_compare(ws->export_compare);
    ws->export_compare = std::move(compare);
  } else {
    // A discarded comparison is passed to clear_export_compare instead of being installed.
    workspace::clear_export_compare(compare);
  }
  return {};
}

}  // namespace corvel

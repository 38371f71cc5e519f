// The image studio driven through the engine facade alone, as the interface would drive it: open a
// generated PNG, preview, export, and read back the file and the history.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "corvel/app_core.h"
#include "corvel/image.h"
#include "support/engine_support.h"
#include "support/image_files.h"
#include "support/png_file.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using test::EventLog;
using test::final_error;
using test::final_state;
using test::make_engine;
using test::read_file;
using test::TestEngine;

// 600 x 300 with the stand-in's 512 px tiles (448 px cores): 2 x 1 tiles.
constexpr uint32_t kWidth = 600;
constexpr uint32_t kHeight = 300;
// ceil(600/448) = 2 columns and ceil(300/448) = 1 row.
constexpr uint64_t kTiles = 2;

// Writes a gradient PNG into the engine's root, imports it and makes it the workspace file with
// the given options. A failing ASSERT returns only from this helper, not from the calling test.
void open_png(TestEngine& e, const std::string& name, uint32_t width = kWidth, uint32_t height = kHeight,
              FeatureOptions options = options::Upscale{Scale::Two}) {
  const fs::path source = e.root / name;
  test::write_png(source, test::gradient_rgb(width, height), std::nullopt, width, height);
  auto opened = e.core->import_image(source);
  ASSERT_TRUE(opened) << opened.error();
  e.core->replace_workspace_file(std::move(*opened), options);
}

ImageExportRequest png_export(const TestEngine& e, std::string name = "photo_upscale-2x") {
  // PNG at quality 90 into the engine's export folder, with no white background.
  return ImageExportRequest{image::ImageFileFormat::Png, 90, std::move(name), e.exports(), false};
}

// Expects the preview to start and be accepted, then blocks until the job's final event. The
// message tells a refusal ("not accepted") apart from a start error.
JobEvent run_preview(TestEngine& e) {
  EventLog log;
  auto started = AppCore::start_preview(e.core, e.runner, log.sink());
  EXPECT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());
  return log.wait_final();
}

struct ExportRun {
  JobProgress first;
  JobEvent final;
  std::vector<JobProgress> progress;
};

// The start result holds the first progress snapshot when accepted; otherwise a default
// JobProgress is kept. A caller can pass a log whose callback acts on each event, such as
// cancelling.
ExportRun run_export(TestEngine& e, ImageExportRequest request, EventLog log = EventLog()) {
  auto started = AppCore::start_export(e.core, e.runner, log.sink(), std::move(request));
  EXPECT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());
  JobProgress first = started && *started ? **started : JobProgress{};
  JobEvent final = log.wait_final();
  return {first, final, log.progress()};
}

// The pixel the 2x nearest-neighbour stand-in gives at (x, y) of the output.
std::array<uint8_t, 3> upscaled_pixel(const std::vector<uint8_t>& source, uint32_t width, uint32_t x,
                                      uint32_t y) {
  // Output pixel (x, y) comes from source pixel (x/2, y/2). For example, (5, 3) reads (2, 1).
  const uint8_t* p = &source[(size_t{y / 2} * width + x / 2) * 3];
  return {p[0], p[1], p[2]};
}

void expect_export_of_source(const fs::path& file, uint32_t width, uint32_t height) {
  auto exported = image::import_from_path(file);
  ASSERT_TRUE(exported) << exported.error();
  // Both sizes are asserted before any indexing, so a wrong size cannot read past the buffer.
  ASSERT_EQ(exported->image.width, 2 * width);
  ASSERT_EQ(exported->image.height, 2 * height);
  const auto source = test::gradient_rgb(width, height);
  // Samples every 37th row and 53rd column, which steps over both source-pixel parities and the
  // tile border at 2 x 448 = 896 px.
  for (uint32_t y = 0; y < 2 * height; y += 37) {
    for (uint32_t x = 0; x < 2 * width; x += 53) {
      // Rows of the exported image are 2*width pixels of 3 bytes.
      const uint8_t* p = &exported->image.rgb[(size_t{y} * 2 * width + x) * 3];
      ASSERT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), upscaled_pixel(source, width, x, y))
          << x << "," << y;
    }
  }
}

TEST(ImageRoad, PreviewThenExportReusesTheResultAndRecordsTheHistory) {
  auto e = make_engine();
  open_png(*e, "photo.png");
  EXPECT_FALSE(e->core->hardware_error());

  const JobEvent preview = run_preview(*e);
  ASSERT_EQ(final_state(preview), JobState::Completed) << final_error(preview).value_or(AppError{}).debug();
  EXPECT_EQ(preview.snapshot().total_units, kTiles);
  // One model run per tile: 2 runs for the 2 tiles.
  const uint64_t runs_after_preview = e->core->inference_runs();
  EXPECT_EQ(runs_after_preview, kTiles);
  // A completed preview keeps its model loaded for the export that follows.
  EXPECT_EQ(e->core->inference->resident().image_keys, std::vector<std::string>{"upscale-photo-2x"});
  {
    // The braces release the workspace lock before the export calls below, which take it
    // themselves.
    auto ws = e->core->image.lock();
    ASSERT_TRUE(ws->preview && ws->file && ws->file->processed);
    EXPECT_TRUE(ws->unsaved_preview);
    EXPECT_TRUE(fs::exists(ws->preview->enhanced));
  }
  // With a completed, matching preview, an export with the same options can reuse it.
  EXPECT_TRUE(e->core->can_reuse_export(options::Upscale{Scale::Two}));

  const auto defaults = e->core->export_defaults(Settings{}, e->exports());
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->name, "photo_upscale-2x");
  EXPECT_EQ(defaults->output_width, 2 * kWidth);
  EXPECT_FALSE(defaults->white_background);

  // Exporting what the preview showed: one unit, no model run.
  const ExportRun first = run_export(*e, png_export(*e, defaults->name));
  ASSERT_EQ(final_state(first.final), JobState::Completed)
      << final_error(first.final).value_or(AppError{}).debug();
  // Reuse shows as a single unit instead of one per tile.
  EXPECT_EQ(first.first.total_units, 1u);
  EXPECT_EQ(first.first.type, JobType::Export);
  EXPECT_EQ(e->core->inference_runs(), runs_after_preview);
  const fs::path exported = e->exports() / "photo_upscale-2x.png";
  expect_export_of_source(exported, kWidth, kHeight);
  {
    auto ws = e->core->image.lock();
    EXPECT_FALSE(ws->unsaved_preview);
    EXPECT_TRUE(ws->preview->exported);
  }

  // The export is recorded in the history with paths, format, output size, file size and a
  // thumbnail file.
  const auto entry = e->core->history.latest(Module::Image);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->export_path, exported.string());
  EXPECT_EQ(entry->original_path, (e->root / "photo.png").string());
  EXPECT_EQ(entry->format, "png");
  EXPECT_EQ(entry->output_width, 2 * kWidth);
  EXPECT_EQ(entry->size_bytes, fs::file_size(exported));
  ASSERT_TRUE(entry->thumbnail);
  // The thumbnail's longest side is 320 px; the 1200x600 export gives a 320-wide thumbnail.
  EXPECT_EQ(std::max(entry->thumbnail->width, entry->thumbnail->height), 320u);
  EXPECT_TRUE(fs::exists(entry->thumbnail->url));

  // The same name again lands beside it; the first file is untouched.
  const std::string first_bytes = read_file(exported);
  const ExportRun second = run_export(*e, png_export(*e, defaults->name));
  ASSERT_EQ(final_state(second.final), JobState::Completed);
  // The taken name gets a _2 suffix before the extension.
  EXPECT_TRUE(fs::exists(e->exports() / "photo_upscale-2x_2.png"));
  EXPECT_EQ(read_file(exported), first_bytes);
  EXPECT_EQ(e->core->history.latest(Module::Image)->export_name, "photo_upscale-2x_2.png");
  // Both exports are kept as separate history entries.
  EXPECT_EQ(e->core->history.list(Module::Image, std::nullopt).entries.size(), 2u);
}

TEST(ImageRoad, ChoosingThePreviewsOwnSettingsAgainLetsTheExportReuseIt) {
  auto e = make_engine();
  open_png(*e, "photo.png", kWidth, kHeight, options::Denoise{Strength::Light});
  const JobEvent preview = run_preview(*e);
  ASSERT_EQ(final_state(preview), JobState::Completed) << final_error(preview).value_or(AppError{}).debug();
  const uint64_t runs_after_preview = e->core->inference_runs();

  e->core->set_feature(options::Upscale{Scale::Two});
  // Any change away from the previewed options marks the preview outdated, including a different
  // strength of the same feature.
  e->core->set_feature(options::Denoise{Strength::Full});
  EXPECT_TRUE(e->core->image.lock()->preview_outdated);
  e->core->set_feature(options::Denoise{Strength::Light});
  // Coming back to the exact previewed options clears the flag, whatever was chosen in between.
  EXPECT_FALSE(e->core->image.lock()->preview_outdated);

  const ExportRun run = run_export(*e, png_export(*e, "photo_denoise-light"));
  ASSERT_EQ(final_state(run.final), JobState::Completed)
      << final_error(run.final).value_or(AppError{}).debug();
  // A single unit and no new model runs show the preview was reused.
  EXPECT_EQ(run.first.total_units, 1u);
  EXPECT_EQ(e->core->inference_runs(), runs_after_preview);
}

TEST(ImageRoad, ExportWithoutAPreviewRunsTheModelIntoANewFolder) {
  auto e = make_engine();
  open_png(*e, "photo.png");
  // The export folder does not exist yet; the export has to create it.
  ASSERT_FALSE(fs::exists(e->exports()));
  const ExportRun run = run_export(*e, png_export(*e));
  ASSERT_EQ(final_state(run.final), JobState::Completed)
      << final_error(run.final).value_or(AppError{}).debug();
  // Without a preview, the export runs the model once per tile.
  EXPECT_EQ(run.first.total_units, kTiles);
  EXPECT_EQ(e->core->inference_runs(), kTiles);
  expect_export_of_source(e->exports() / "photo_upscale-2x.png", kWidth, kHeight);

  // The phases as the interface sees them: processing after the free-space check, the model loaded,
  // tiles, then encoding.
  std::vector<JobPhase> phases;
  for (const auto& p : run.progress) {
    // Consecutive events with the same phase collapse into one entry. For example, Processing,
    // Processing, LoadingModel becomes Processing, LoadingModel, so Processing can appear twice
    // only because LoadingModel separates them.
    if (p.phase && (phases.empty() || phases.back() != *p.phase)) phases.push_back(*p.phase);
  }
  EXPECT_EQ(phases, (std::vector<JobPhase>{JobPhase::Processing, JobPhase::LoadingModel, JobPhase::Processing,
                                           JobPhase::Encoding}));
  // The completed export keeps its model loaded and leaves its result for the next export.
  EXPECT_FALSE(e->core->inference->resident().image_keys.empty());
  auto ws = e->core->image.lock();
  ASSERT_TRUE(ws->file->processed);
  // The stored result is the full 2x image, 1200 px wide.
  EXPECT_EQ(ws->file->processed->width, 2 * kWidth);
}

TEST(ImageRoad, CancelDuringTheTilesLeavesNoFileAndUnloadsTheModel) {
  auto e = make_engine();
  // 1400x500 over 448 px cores gives 4 x 2 = 8 tiles, hence the bound of fewer than 8 runs below.
  open_png(*e, "photo.png", 1400, 500);  // 4 x 2 tiles
  JobRunner& runner = e->runner;
  EventLog log([&runner](const JobEvent& event) {
    const JobProgress& p = event.snapshot();
    // Cancels once the first unit is done. Later events with done_units still 1 cancel again,
    // which the test treats as harmless.
    if (p.state == JobState::Running && p.done_units == 1) runner.cancel(p.job_id);
  });
  const ExportRun run = run_export(*e, png_export(*e), std::move(log));
  EXPECT_EQ(final_state(run.final), JobState::Cancelled);
  EXPECT_LT(e->core->inference_runs(), 8u);
  EXPECT_TRUE(e->core->inference->resident().image_keys.empty());
  std::error_code ec;
  // is_empty fails with an error code when the folder was never created, and that also counts as
  // leaving no file.
  EXPECT_TRUE(fs::is_empty(e->exports(), ec) || ec);  // no final and no partial file
  // A cancelled export adds no history entry.
  EXPECT_FALSE(e->core->history.latest(Module::Image));
  // The workspace keeps what it had: no result was stored.
  EXPECT_FALSE(e->core->image.lock()->file->processed);
}

TEST(ImageRoad, TooLittleFreeSpaceFailsBeforeAnyModelRun) {
  auto e = make_engine();
  open_png(*e, "photo.png");
  uint64_t needed = 0;
  fs::path probed;
  e->core->set_free_space_probe([&](const fs::path& folder) -> std::expected<uint64_t, std::error_code> {
    probed = folder;
    // The space needed is 4 bytes per output pixel: 4 x 1200 x 600 = 2,880,000. The probe reports
    // one byte less.
    needed = 4ull * 2 * kWidth * 2 * kHeight;
    return needed - 1;
  });
  const ExportRun run = run_export(*e, png_export(*e));
  ASSERT_EQ(final_state(run.final), JobState::Failed);
  EXPECT_EQ(final_error(run.final)->code, ErrorCode::DiskFull);
  // The probe is asked about the export folder itself.
  EXPECT_EQ(probed, e->exports());
  EXPECT_EQ(e->core->inference_runs(), 0u);

  // Exactly the space needed is enough.
  e->core->set_free_space_probe(
      [&](const fs::path&) -> std::expected<uint64_t, std::error_code> { return needed; });
  // The probe returns exactly the needed amount, and the export completes.
  EXPECT_EQ(final_state(run_export(*e, png_export(*e)).final), JobState::Completed);
}

TEST(ImageRoadConcurrency, ImageReplacedDuringAnExportStillExportsItsOwnResult) {
  auto e = make_engine();
  open_png(*e, "photo.png");
  const fs::path other = e->root / "other.png";
  test::write_png(other, test::gradient_rgb(50, 40), std::nullopt, 50, 40);
  auto replacement = e->core->import_image(other);
  ASSERT_TRUE(replacement);
  // Held in an optional so the swap happens once, even though the sink sees many events with
  // done_units 1.
  std::optional<workspace::OpenImage> pending = std::move(*replacement);
  AppCore& core = *e->core;
  // After the first tile the user opens another image (the sink runs on the job's worker thread).
  EventLog log([&](const JobEvent& event) {
    const JobProgress& p = event.snapshot();
    // Matching total_units to the export's tile count keeps the swap inside the tile phase of this
    // export.
    if (pending && p.state == JobState::Running && p.done_units == 1 && p.total_units == kTiles) {
      core.replace_workspace_file(std::move(*pending), options::Upscale{Scale::Two});
      pending.reset();
    }
  });
  const ExportRun run = run_export(*e, png_export(*e), std::move(log));
  ASSERT_EQ(final_state(run.final), JobState::Completed)
      << final_error(run.final).value_or(AppError{}).debug();
  // The replacement was consumed, so the swap did happen during the run.
  ASSERT_FALSE(pending);
  expect_export_of_source(e->exports() / "photo_upscale-2x.png", kWidth, kHeight);
  const auto entry = e->core->history.latest(Module::Image);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->original_path, (e->root / "photo.png").string());
  EXPECT_EQ(entry->output_width, 2 * kWidth);
  // The other image got no result that is not its own.
  auto ws = e->core->image.lock();
  // The workspace now holds the other image, with no result attached.
  EXPECT_EQ(ws->file->source->path, other);
  EXPECT_FALSE(ws->file->processed);
}

TEST(ImageRoad, StartRefusals) {
  // No open image.
  auto e = make_engine(/*models_installed=*/false);
  EventLog log;
  // Without an open image, preview, export and export defaults are all refused with detail "no
  // file".
  EXPECT_EQ(AppCore::start_preview(e->core, e->runner, log.sink()).error().detail, "no file");
  EXPECT_EQ(AppCore::start_export(e->core, e->runner, log.sink(), png_export(*e)).error().detail, "no file");
  EXPECT_EQ(e->core->export_defaults(Settings{}, std::nullopt).error().detail, "no file");

  // A preview needs its model; an export finds out in the job.
  open_png(*e, "photo.png");
  // The preview checks for its model at start; the export is accepted and fails inside the job.
  EXPECT_EQ(AppCore::start_preview(e->core, e->runner, log.sink()).error().code, ErrorCode::ModelMissing);
  const ExportRun run = run_export(*e, png_export(*e));
  ASSERT_EQ(final_state(run.final), JobState::Failed);
  EXPECT_EQ(final_error(run.final)->code, ErrorCode::ModelMissing);

  // A WebP export of a 16384 px wide result is refused at the start; PNG is accepted.
  open_png(*e, "wide.png", 8192, 1);
  auto webp = png_export(*e);
  webp.format = image::ImageFileFormat::Webp;
  const auto refused = AppCore::start_export(e->core, e->runner, log.sink(), webp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::EncodeFailed);
  EXPECT_EQ(refused.error().message, "WebP supports up to 16383 px per side.");
  // A free-space probe reporting 0 makes the PNG export fail with DiskFull inside the job, showing
  // it passed the start checks that refused WebP.
  e->core->set_free_space_probe(
      [](const fs::path&) -> std::expected<uint64_t, std::error_code> { return 0; });
  EXPECT_EQ(final_error(run_export(*e, png_export(*e)).final)->code, ErrorCode::DiskFull);

  // An upscale beyond the limits.
  open_png(*e, "tall.png", 1, 8193);
  EXPECT_EQ(AppCore::start_preview(e->core, e->runner, log.sink()).error().code, ErrorCode::TooLarge);

  // Another job running: not accepted, nothing started.
  std::promise<void> release;
  // A shared future can be copied into the job's lambda, which blocks on it until release.
  auto released = release.get_future().share();
  ASSERT_TRUE(e->runner.start(
      JobSpec{1, std::nullopt, ProgressUnit::Bytes, std::nullopt, JobType::Download}, log.sink(),
      [released](JobContext&) -> JobResult<> {
        released.wait();
        return {};
      },
      [] {}));
  open_png(*e, "photo2.png");
  // An accepted call that holds false means another job is running. It is not an error, and no
  // export job starts.
  const auto busy = AppCore::start_export(e->core, e->runner, EventLog().sink(), png_export(*e));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  // Releasing and waiting for idle stops the blocked job from outliving the test.
  release.set_value();
  ASSERT_TRUE(e->runner.wait_idle(std::chrono::seconds(10)));
}

TEST(ImageRoad, BadExportRequestsAreRefusedBeforeAnyModelRun) {
  auto e = make_engine();
  open_png(*e, "photo.png");
  struct Case {
    const char* what;
    std::string name;
    image::ImageFileFormat format;
    uint8_t quality;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"a path", "a/b", image::ImageFileFormat::Png, 90, ErrorCode::WriteDenied},
      {"a Windows path", "a\\b", image::ImageFileFormat::Jpeg, 90, ErrorCode::WriteDenied},
      {"the parent folder", "..", image::ImageFileFormat::Png, 90, ErrorCode::WriteDenied},
      {"no name", "", image::ImageFileFormat::Png, 90, ErrorCode::WriteDenied},
      {"a NUL byte", std::string("a\0b", 3), image::ImageFileFormat::Png, 90, ErrorCode::WriteDenied},
      {"WebP quality above 100", "photo", image::ImageFileFormat::Webp, 101, ErrorCode::EncodeFailed},
  };
  EventLog log;
  for (const Case& c : cases) {
    const auto refused = AppCore::start_export(
        e->core, e->runner, log.sink(), ImageExportRequest{c.format, c.quality, c.name, e->exports(), false});
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().code, c.code) << c.what;
  }
  // None of the refusals started a job, ran the model or created the export folder.
  EXPECT_FALSE(e->runner.active());
  EXPECT_EQ(e->core->inference_runs(), 0u);
  EXPECT_FALSE(fs::exists(e->exports()));
  // The edges of what is accepted: WebP at 100, any quality for the other formats.
  auto webp = png_export(*e);
  webp.format = image::ImageFileFormat::Webp;
  webp.quality = 100;
  EXPECT_EQ(final_state(run_export(*e, webp).final), JobState::Completed);
  auto png = png_export(*e);
  // For PNG, even 255 is accepted.
  png.quality = 255;
  EXPECT_EQ(final_state(run_export(*e, png).final), JobState::Completed);
}

TEST(ImageRoad, AForeignPartialFileSurvivesAnExportThatCouldNotCreateIt) {
  auto e = make_engine();
  open_png(*e, "photo.png");
  // Every name is taken by another program's partial file, so the export ends on the last one, whose
  // exclusive create fails.
  fs::create_directories(e->exports());
  const auto partial = [&](uint32_t n) {
    // The first name has no number; the others use _2, _3 and so on.
    return e->exports() /
           ("photo_upscale-2x" + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".png.partial");
  };
  // Creates 9999 foreign partial files, one for every name the export may try.
  for (uint32_t n = 1; n <= 9999; ++n) std::ofstream(partial(n)) << "theirs";
  const ExportRun run = run_export(*e, png_export(*e));
  ASSERT_EQ(final_state(run.final), JobState::Failed);
  EXPECT_EQ(final_error(run.final)->code, ErrorCode::EncodeFailed);
  // The export ends on the last name and fails, yet the other program's file keeps its content.
  EXPECT_EQ(read_file(partial(9999)), "theirs");
  EXPECT_FALSE(fs::exists(e->exports() / "photo_upscale-2x_9999.png"));
}

TEST(ImageRoad, ARequiredUpdateBlocksJobStarts) {
  // The gate reports a required update, so every job start is refused.
  update::UpdateGate gate(
      update::UpdateRequired{"0.9.2", "1.0.0", "1.0.0", "https://corvel.studio/download"});
  auto e = make_engine(true, gate);
  open_png(*e, "photo.png");
  EventLog log;
  EXPECT_EQ(AppCore::start_preview(e->core, e->runner, log.sink()).error().code, ErrorCode::UpdateRequired);
  EXPECT_EQ(AppCore::start_export(e->core, e->runner, log.sink(), png_export(*e)).error().code,
            ErrorCode::UpdateRequired);
}

TEST(ImageRoad, AnInvalidModelListStopsConstruction) {
  test::TempDir dir;
  AppPaths paths(dir / "data", dir / "cache", dir / "logs");
  // A manifest of "{" cannot be parsed, so creation fails with an internal error instead of
  // building an engine.
  const auto core = AppCore::create_with_manifest(paths, dir / "models", Config{}, update::UpdateGate(), "{");
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().code, ErrorCode::Internal);
  EXPECT_EQ(core.error().detail, "invalid manifest");
}

TEST(ImageRoad, RetryOfAnImageEntry) {
  auto e = make_engine();
  // Too wide for 4x (16388 px) but fine for 2x.
  open_png(*e, "strip.png", 4097, 1);
  // The earlier export is a small 64x16 PNG, so the comparison below reports its own size, not the
  // strip's.
  const fs::path earlier = e->root / "strip_upscale-4x.png";
  test::write_png(earlier, test::gradient_rgb(64, 16), std::nullopt, 64, 16);
  history::HistoryEntry entry;
  entry.id = new_uuid();
  entry.feature = Feature::Upscale;
  entry.options = {{"feature", "upscale"}, {"scale", 4}};
  entry.export_path = earlier.string();
  entry.export_name = "strip_upscale-4x.png";
  entry.created_at = "2026-01-01T00:00:00+00:00";

  // The entry asks for scale 4, which the 4097 px strip cannot take, so the workspace is set to
  // 2x.
  ASSERT_TRUE(e->core->apply_retry(entry));
  fs::path picture;
  {
    auto ws = e->core->image.lock();
    EXPECT_EQ(ws->options, FeatureOptions(options::Upscale{Scale::Two}));
    ASSERT_TRUE(ws->export_compare);
    EXPECT_EQ(ws->export_compare->export_path, earlier);
    EXPECT_EQ(ws->export_compare->export_name, "strip_upscale-4x.png");
    EXPECT_EQ(ws->export_compare->created_at, entry.created_at);
    EXPECT_EQ(ws->export_compare->width, 64u);
    EXPECT_EQ(ws->export_compare->height, 16u);
    ASSERT_TRUE(ws->export_compare->picture);
    // The picture path is copied out while the lock is held, so it can be checked after the file
    // is deleted.
    picture = *ws->export_compare->picture;
    EXPECT_TRUE(fs::exists(picture));
    EXPECT_TRUE(picture.filename().string().ends_with("-export-compare.png"));
  }
  // While the comparison is shown an export never reuses a preview.
  EXPECT_FALSE(e->core->can_reuse_export(options::Upscale{Scale::Two}));

  // The earlier export deleted: the options are set, and no comparison is left.
  fs::remove(earlier);
  entry.options = {{"feature", "denoise"}, {"strength", "light"}};
  entry.feature = Feature::Denoise;
  // Now the earlier export is gone, so the retry only sets the options.
  ASSERT_TRUE(e->core->apply_retry(entry));
  auto ws = e->core->image.lock();
  EXPECT_EQ(ws->options, FeatureOptions(options::Denoise{Strength::Light}));
  EXPECT_FALSE(ws->export_compare);
  // The previous comparison picture is deleted, not left behind.
  EXPECT_FALSE(fs::exists(picture));
}

TEST(ImageRoad, RetryOfAnExportBeyondTheImportLimitOpensWithoutComparison) {
  auto e = make_engine();
  open_png(*e, "photo.png");
  // The earlier export is a 120 MP upscale: larger than any image the studio opens, as the import's
  // header check finds before reading any pixel.
  const fs::path earlier = e->root / "photo_upscale-4x.png";
  // Only a header is written, so only the import's header check can reject the file.
  test::write_file(earlier, test::png_header_only(12000, 10000));
  ASSERT_EQ(image::import_from_path(earlier).error().code, ErrorCode::TooLarge);
  history::HistoryEntry entry;
  entry.id = new_uuid();
  entry.feature = Feature::Denoise;
  entry.options = {{"feature", "denoise"}, {"strength", "light"}};
  entry.export_path = earlier.string();
  entry.export_name = "photo_upscale-4x.png";
  entry.created_at = "2026-01-01T00:00:00+00:00";

  // A size refusal is tolerated: the retry succeeds and shows no comparison.
  const auto retried = e->core->apply_retry(entry);
  ASSERT_TRUE(retried) << retried.error();
  {
    auto ws = e->core->image.lock();
    EXPECT_EQ(ws->options, FeatureOptions(options::Denoise{Strength::Light}));
    EXPECT_FALSE(ws->export_compare);
  }

  // A damaged export is still reported.
  test::write_file(earlier, std::string_view("not a picture"));
  const auto damaged = e->core->apply_retry(entry);
  ASSERT_FALSE(damaged);
  // A file that is not a picture fails the retry with CorruptFile, unlike the TooLarge case above.
  EXPECT_EQ(damaged.error().code, ErrorCode::CorruptFile);
}

}  // namespace
}  // namespace corvel

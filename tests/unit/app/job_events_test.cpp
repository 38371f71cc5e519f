// The job event sink over a real engine: what the interface receives, and in which order, for
// previews, exports, failed and cancelled jobs of each studio, with the answers of the commands that
// start them in the same queue.
#include "corvel/app/job_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "corvel/app/commands.h"
#include "corvel/app/dispatcher.h"
#include "corvel/app/mapping.h"
#include "support/app_support.h"
#include "support/media_clips.h"
#include "support/model_server.h"
#include "support/png_file.h"
#include "support/video_clips.h"

namespace corvel::app {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using test::TestApp;

// Writes a gradient PNG into the engine root, imports it, and makes it the image studio's file
// with a 2x upscale, so a 600-pixel-wide picture gives a 1200-pixel-wide preview. A failed import
// stops only this helper; the calling test still runs on.
void open_png(TestApp& t, uint32_t width = 600, uint32_t height = 300) {
  const fs::path source = t.engine->root / "photo.png";
  test::write_png(source, test::gradient_rgb(width, height), std::nullopt, width, height);
  auto opened = t.state->core->import_image(source);
  ASSERT_TRUE(opened) << opened.error();
  t.state->core->replace_workspace_file(std::move(*opened), options::Upscale{Scale::Two});
}

// An empty `folder` falls back to the engine's exports folder. A test passes its own folder to
// send the export somewhere that cannot be written.
ImageExportRequest png_export(const TestApp& t, fs::path folder = {}) {
  return ImageExportRequest{image::ImageFileFormat::Png, 90, "photo_upscale-2x",
                            folder.empty() ? t.engine->exports() : folder, false};
}

// The job event sink, with `first` run on the job's first progress event before the sink sees it (the
// job's worker waits for that event, so whatever `first` does happens before the job's body runs).
JobEventSink sink_with_first(TestApp& t, std::function<void(const JobProgress&)> first) {
  JobEventSink inner = job_events(t.handle);
  // The flag is shared by every copy of the sink. `exchange(true)` returns false only once, so
  // `first` runs for a single progress event, even when progress events come from more than one
  // thread.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  return make_job_event_sink([inner, seen, first](JobEvent e) {
    // `first` runs before the inner sink gets the event. Whatever `first` changes (a cancel, an
    // update gate) is already in place when the sink builds the first job-progress message.
    if (std::holds_alternative<JobEvent::Progress>(e.value) && !seen->exchange(true)) first(e.snapshot());
    (*inner)(std::move(e));
  });
}

// Waits for the job's last event and answers every message so far.
std::vector<Outgoing> until_job_end(TestApp& t, std::string_view last = "workspace-changed") {
  test::wait_for_event(*t.queue, last);
  return t.queue->drain();
}

// The event names, with the job's repeated progress events folded into one.
std::vector<std::string> folded(const std::vector<Outgoing>& messages) {
  std::vector<std::string> names;
  for (auto& name : test::message_names(messages)) {
    // Only back-to-back repeats fold. For example, progress, progress, answer, progress becomes
    // progress, answer, progress, so a reply that falls between progress events still shows where
    // it came.
    if (name == "job-progress" && !names.empty() && names.back() == name) continue;
    names.push_back(std::move(name));
  }
  return names;
}

const Json& payload(const std::vector<Outgoing>& messages, std::string_view name) {
  for (const auto& m : messages) {
    if (const auto* e = std::get_if<EventMessage>(&m); e != nullptr && e->name == name) return e->payload;
  }
  // The static empty Json lets a missing event return a valid reference. ADD_FAILURE does not end
  // the test, so later checks read nulls and fail on their own.
  static const Json none;
  ADD_FAILURE() << "no " << name;
  return none;
}

TEST(JobEvents, PreviewProgressGoesOutBeforeTheAnswerAndItsEndCarriesThePreview) {
  auto t = test::make_app();
  open_png(*t);
  // The command's body as the preview command starts a job: the answer follows the first progress.
  std::vector<Command> table = {command<NoRequest>(
      "generate_preview", Runs::Background, "media task failed",
      [](ShellState& s, AppHandle& app) -> Result<contract::JobStartResult> {
        // The sink is built from the handle that runs the command, so the job's events go into the
        // same queue as the command's answer.
        auto started = AppCore::start_preview(s.core, s.runner, job_events(app.shared_from_this()));
        if (!started) return fail(started.error());
        // An error from the start becomes a failed reply. A start that returns no job becomes the
        // busy reply, and only a real job becomes the started result.
        if (!*started) return commands::busy();
        return contract::JobStartResult::started(**started);
      })};
  // Registering the command with `Runs::Background` sends it off the caller's thread, so its
  // answer is queued with the job's events rather than before them.
  Dispatcher dispatcher(t->handle, std::move(table), 1);
  ASSERT_TRUE(dispatcher.dispatch("generate_preview", Json::object(), 1));
  const auto messages = until_job_end(*t);
  EXPECT_EQ(folded(messages), (std::vector<std::string>{"job-progress", "answer", "job-progress",
                                                        "job-finished", "workspace-changed"}));
  const auto& answer = std::get<CommandReply>(messages.at(1));
  EXPECT_EQ(answer.value["accepted"], true);
  // The answer carries the same job snapshot that the first progress event announced, so the page
  // can tie the job to its progress before the answer arrives.
  EXPECT_EQ(answer.value["job"], std::get<EventMessage>(messages.at(0)).payload);

  const Json& finished = payload(messages, "job-finished");
  EXPECT_EQ(finished["job"]["state"], "completed");
  ASSERT_TRUE(finished["preview"].is_object());
  // 600 pixels wide at the 2x scale set by open_png gives 1200.
  EXPECT_EQ(finished["preview"]["enhanced"]["width"], 1200);
  EXPECT_TRUE(finished["export"].is_null());
  const Json& ws = payload(messages, "workspace-changed");
  EXPECT_EQ(ws["module"], "image");
  EXPECT_EQ(ws["preview"]["id"], finished["preview"]["id"]);
  // A preview that has not been exported still counts as unsaved in the studio's state.
  EXPECT_EQ(ws["unsavedPreview"], true);
}

TEST(JobEvents, CompletedExportAnnouncesAPendingUpdateThenHistoryThenItsEndThenTheStudio) {
  update::UpdateGate gate;
  auto t = test::make_app(true, gate);
  open_png(*t);
  const update::UpdateRequired required{"0.9.2", "1.0.0", "1.0.0", "https://corvel.studio/download"};
  // The requirement is applied to the gate while a job runs. The expected order shows it announced
  // after the first progress and before history-changed, and `gate.active()` still returns it at
  // the end.
  auto sink = sink_with_first(*t, [&](const JobProgress&) { gate.apply(required, /*job_running=*/true); });
  auto started = AppCore::start_export(t->state->core, t->state->runner, sink, png_export(*t));
  ASSERT_TRUE(started && *started);

  const auto messages = until_job_end(*t);
  EXPECT_EQ(folded(messages), (std::vector<std::string>{"job-progress", "update-required", "history-changed",
                                                        "job-finished", "workspace-changed"}));
  EXPECT_EQ(payload(messages, "update-required"), required.to_json());
  // The history event names only the module. The page has to list the history again to see the new
  // entry.
  EXPECT_EQ(payload(messages, "history-changed"), Json::parse(R"({"module":"image"})"));
  const Json& finished = payload(messages, "job-finished");
  EXPECT_EQ(finished["job"]["state"], "completed");
  EXPECT_TRUE(finished["preview"].is_null());
  const auto latest = t->state->core->history.latest(Module::Image);
  ASSERT_TRUE(latest);
  // The finished event's export equals the newest history entry, so what the page shows and what
  // history holds are the same record.
  EXPECT_EQ(finished["export"], latest->to_json());
  EXPECT_TRUE(fs::exists(latest->export_path));
  EXPECT_EQ(finished["downloadedModels"], Json::array());
  EXPECT_EQ(gate.active(), required);
}

TEST(JobEvents, CancelledExportAnnouncesNoHistoryAndNoExport) {
  auto t = test::make_app();
  open_png(*t);
  JobRunner runner = t->state->runner;
  // The runner is copied into the lambda. Because `first` runs before the job's body, the cancel
  // lands before any export work and leaves the job cancelled.
  auto sink = sink_with_first(*t, [runner](const JobProgress& p) { EXPECT_TRUE(runner.cancel(p.job_id)); });
  auto started = AppCore::start_export(t->state->core, t->state->runner, sink, png_export(*t));
  ASSERT_TRUE(started && *started);

  const auto messages = until_job_end(*t);
  EXPECT_EQ(folded(messages),
            (std::vector<std::string>{"job-progress", "job-finished", "workspace-changed"}));
  const Json& finished = payload(messages, "job-finished");
  EXPECT_EQ(finished["job"]["state"], "cancelled");
  EXPECT_TRUE(finished["export"].is_null());
  // No history entry was written, which matches the history-changed event being absent.
  EXPECT_FALSE(t->state->core->history.latest(Module::Image));
}

TEST(JobEvents, FailedJobAnnouncesOnlyItsFailureWithTheErrorRecord) {
  auto t = test::make_app();
  open_png(*t);
  // The export folder lies under a regular file, so it cannot be made.
  const fs::path blocked = t->engine->root / "not-a-folder";
  // The new file occupies the name the export folder would go under, so making `blocked / "out"`
  // fails inside the job, not when it starts.
  std::ofstream(blocked) << "x";
  auto started = AppCore::start_export(t->state->core, t->state->runner, job_events(t->handle),
                                       png_export(*t, blocked / "out"));
  // The start itself is accepted; the failure comes only from the job. `debug()` is read only when
  // the start returned an error.
  ASSERT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());

  const auto messages = until_job_end(*t, "job-failed");
  // A failed job sends no workspace-changed, so the wait above targets job-failed instead.
  EXPECT_EQ(folded(messages), (std::vector<std::string>{"job-progress", "job-failed"}));
  const Json& failed = payload(messages, "job-failed");
  EXPECT_EQ(failed["job"]["state"], "failed");
  ASSERT_TRUE(failed["error"].is_object());
  EXPECT_TRUE(failed["error"].contains("code") && failed["error"].contains("message") &&
              failed["error"].contains("action"))
      << failed.dump();
  EXPECT_FALSE(t->state->core->history.latest(Module::Image));
}

TEST(JobEvents, BeforeTheSharedStateOnlyTheJobsEndIsAnnounced) {
  // With no shared state stored on the handle, the sink has no studio to describe. Only the job's
  // end goes out, with a null preview and no workspace-changed.
  auto t = test::make_app(true, update::UpdateGate(), /*store_state=*/false);
  open_png(*t);
  auto started = AppCore::start_preview(t->engine->core, t->engine->runner, job_events(t->handle));
  ASSERT_TRUE(started && *started);
  const auto messages = until_job_end(*t, "job-finished");
  // Waiting until the runner is idle and then finding the queue empty shows that nothing else
  // follows job-finished.
  t->engine->runner.wait_idle(std::chrono::seconds(10));
  EXPECT_EQ(folded(messages), (std::vector<std::string>{"job-progress", "job-finished"}));
  EXPECT_TRUE(payload(messages, "job-finished")["preview"].is_null());
  EXPECT_TRUE(t->queue->drain().empty());
}

TEST(JobEvents, FinishedVideoJobAnnouncesTheVideoStudio) {
  auto t = test::make_app();
  ASSERT_TRUE(test::make_clip(t->engine->root / "clip.mp4", test::ClipSettings{}));
  auto video = t->state->core->import_video(t->engine->root / "clip.mp4");
  ASSERT_TRUE(video) << video.error();
  t->state->core->replace_video(std::move(*video), options::Denoise{Strength::Full});
  // The last argument is the frame the preview is made for, 3, while the studio's selected frame
  // stays at 0.
  auto started = AppCore::start_video_preview(t->state->core, t->state->runner, job_events(t->handle), 3);
  ASSERT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());
  auto messages = until_job_end(*t);
  EXPECT_EQ(folded(messages),
            (std::vector<std::string>{"job-progress", "job-finished", "workspace-changed"}));
  const Json& video_ws = payload(messages, "workspace-changed");
  EXPECT_EQ(video_ws["module"], "video");
  // The preview was made for frame 3 while frame 0 is selected: it is not the studio's preview.
  EXPECT_TRUE(video_ws["preview"].is_null());
  EXPECT_TRUE(payload(messages, "job-finished")["preview"].is_null());
}

TEST(JobEvents, FinishedAudioJobAnnouncesTheAudioStudio) {
  auto t = test::make_app();
  // A Trim preview detects pauses without a model.
  const fs::path speech = t->engine->root / "speech.wav";
  // The tone plays for the first second of every 2.5 seconds over 6 seconds. That leaves silences
  // from 1 to 2.5 and from 3.5 to 5, the two trim pauses checked below.
  test::make_media(
      {"-f", "lavfi", "-i", "aevalsrc=exprs=if(lt(mod(t\\,2.5)\\,1)\\,0.5*sin(2*PI*440*t)\\,0):s=16000:d=6",
       "-c:a", "pcm_s16le"},
      speech);
  auto recording = t->state->core->import_audio(speech);
  ASSERT_TRUE(recording) << recording.error();
  t->state->core->replace_audio(std::move(*recording),
                                options::Trim{TrimMinPause::One, SilenceLevel::Medium});
  auto started = AppCore::start_audio_preview(t->state->core, t->state->runner, job_events(t->handle));
  ASSERT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());
  auto messages = until_job_end(*t);
  EXPECT_EQ(folded(messages),
            (std::vector<std::string>{"job-progress", "job-finished", "workspace-changed"}));
  const Json& audio_ws = payload(messages, "workspace-changed");
  EXPECT_EQ(audio_ws["module"], "audio");
  EXPECT_EQ(audio_ws["file"]["height"], 0);
  // The audio file reports a height of 0 and a width of 6000 for the 6-second clip.
  EXPECT_EQ(audio_ws["file"]["width"], 6000);
  EXPECT_EQ(audio_ws["trimPauses"].size(), 2u) << audio_ws["trimPauses"].dump();
  ASSERT_TRUE(payload(messages, "job-finished")["preview"].is_object());
  EXPECT_EQ(payload(messages, "job-finished")["preview"]["options"],
            Json::parse(R"({"feature":"trim","minPause":"1","silence":"medium"})"));
}

TEST(JobEvents, FinishedDownloadListsEveryDownloadedModelAndAnnouncesTheImageStudio) {
  auto t = test::make_app();
  const std::string payload_bytes = "a stand-in model file";
  test::ModelServer server(payload_bytes);
  // The deblur model is missing and published by the loopback server.
  models::Manifest manifest = t->state->core->manifest;
  const fs::path scratch = t->engine->root / "published.onnx";
  std::ofstream(scratch, std::ios::binary) << payload_bytes;
  for (auto& entry : manifest.models) {
    if (entry.id != "deblur") continue;
    fs::remove(t->state->core->models_dir / entry.file);
    // The hash and size are taken from the same bytes the server serves, so the downloaded file
    // matches its manifest entry.
    entry.sha256 = *models::file_sha256(scratch, nullptr);
    entry.size = payload_bytes.size();
    entry.url = std::string(models::default_models_base()) + "/" + entry.sha256 + "/" + entry.file;
  }
  Config config;
  // The manager's base is the loopback server's origin, while the entry's URL keeps the default
  // base followed by the hash and file name.
  config.models_base = server.origin();
  auto manager = std::make_shared<models::ModelManager>(
      manifest, t->state->core->models_dir, config, http::HttpClient::default_client(), models::kRetryDelays);
  // The shell state is replaced with one that holds this manager. It reuses the runner, core and
  // update gate, so the job's end events are built from the new state.
  t->handle->set_state(std::make_shared<ShellState>(t->state->paths, config, t->state->runner, Settings{},
                                                    t->state->core, t->state->update_gate,
                                                    http::HttpClient::default_client(), manager));

  auto started =
      models::ModelManager::start(manager, {"deblur"}, t->state->runner, job_events(t->handle), [] {});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->kind, models::ModelManager::StartOutcome::Kind::Started);
  const auto messages = until_job_end(*t);
  EXPECT_EQ(folded(messages),
            (std::vector<std::string>{"job-progress", "job-finished", "workspace-changed"}));
  const Json& finished = payload(messages, "job-finished");
  EXPECT_EQ(finished["job"]["state"], "completed");
  Json downloaded = Json::array();
  for (const auto& m : manager->list()) {
    if (m.status == models::ModelStatus::Downloaded) downloaded.push_back(m.id);
  }
  // The finished event lists every downloaded model, not just the one fetched. That is why more
  // than one entry is expected below.
  EXPECT_EQ(finished["downloadedModels"], downloaded);
  EXPECT_NE(std::find(downloaded.begin(), downloaded.end(), Json("deblur")), downloaded.end());
  EXPECT_GT(downloaded.size(), 1u);
  EXPECT_EQ(payload(messages, "workspace-changed")["module"], "image");
}

TEST(JobEventsConcurrency, QueueDrainedByAnotherThreadWhileJobsRunAndAreCancelled) {
  auto t = test::make_app();
  open_png(*t, 1200, 900);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;
  auto count = [&](std::string_view name) { return std::count(names.begin(), names.end(), name); };
  std::atomic<bool> stop{false};
  // The drainer empties the queue from its own thread while jobs run. It adds names under the
  // mutex and wakes the waiting round each time a batch arrives.
  std::jthread drainer([&] {
    while (!stop.load()) {
      auto batch = test::message_names(t->queue->drain());
      if (!batch.empty()) {
        std::lock_guard lock(mutex);
        names.insert(names.end(), batch.begin(), batch.end());
        changed.notify_all();
      }
      std::this_thread::yield();
    }
  });
  // This dispatcher uses the default command table, so `cancel_job` goes through its registered
  // command.
  Dispatcher dispatcher(t->handle, 2);
  for (int round = 0; round < 3; ++round) {
    auto started = AppCore::start_preview(t->state->core, t->state->runner, job_events(t->handle));
    ASSERT_TRUE(started && *started);
    // A cancel through the command table while the job runs, and workspace reads beside it.
    dispatcher.dispatch("cancel_job", Json{{"request", {{"jobId", (*started)->job_id}}}}, round);
    // A second, direct cancel races the command's cancel. Either may find the job already
    // finished, and neither result is checked.
    t->state->runner.cancel((*started)->job_id);
    (void)commands::image_ws(t->state->core);
    ASSERT_TRUE(t->state->runner.wait_idle(std::chrono::seconds(60)));
    // The runner is idle before the job's last events are sent: wait for them.
    std::unique_lock lock(mutex);
    // Round n waits for its own workspace-changed, the n+1th in total, so each job's last event
    // arrives before the next preview starts.
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return count("workspace-changed") > round; }));
  }
  // The drainer loops until `stop` is set, so `stop` must be set before the join or the join never
  // returns.
  stop = true;
  drainer.join();
  // Whether or not the cancel landed, each of the three jobs ends with exactly one job-finished
  // and one workspace-changed.
  EXPECT_EQ(count("job-finished"), 3);
  EXPECT_EQ(count("workspace-changed"), 3);
  EXPECT_EQ(count("answer"), 3);
}

}  // namespace
}  // namespace corvel::app

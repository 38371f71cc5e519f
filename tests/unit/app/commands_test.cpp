// The commands through the real dispatcher over a whole engine, as the page calls them: work that
// must go on while a job runs, model downloads from a loopback server, settings, update checks,
// links, and quitting during an export.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "corvel/model_manager.h"
#include "corvel/models.h"
#include "support/command_session.h"
#include "support/fs_faults.h"
#include "support/loopback_server.h"
#include "support/media_clips.h"
#include "support/model_server.h"
#include "support/png_file.h"
#include "support/video_clips.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Json;
using test::chosen_file;
using test::CommandSession;

// Points the session's model manager at a loopback server that serves `bytes` for every model, with
// the two image models "denoise" and "deblur" listed as that file.
void serve_models(CommandSession& s, const test::ModelServer& server, const std::string& bytes) {
  // The sample is written and hashed first, so every manifest entry's sha256 and size describe
  // exactly the bytes the loopback server returns for each model.
  const fs::path sample = s.root() / "served-model.onnx";
  test::write_file(sample, std::string_view(bytes));
  const auto digest = models::file_sha256(sample, nullptr);
  ASSERT_TRUE(digest);
  models::Manifest manifest;
  // Both entries share that digest and size and differ only by id. For "denoise", for example, the
  // feature is "image.denoise" and the file is "denoise.onnx".
  for (const std::string id : {"denoise", "deblur"}) {
    models::ManifestEntry e;
    e.id = id;
    e.name = "Model " + id;
    e.features = {"image." + id};
    e.file = id + ".onnx";
    e.sha256 = *digest;
    e.size = bytes.size();
    // The entry's URL is built on the default models base, while the Config below sets models_base
    // to the loopback server's origin.
    e.url = std::string(models::default_models_base()) + "/" + e.sha256 + "/" + e.file;
    e.license = "MIT";
    e.tile = 512;
    manifest.models.push_back(e);
  }
  Config config;
  config.models_base = server.origin();
  const fs::path folder = s.root() / "downloads";
  fs::create_directories(folder);
  // This replaces the session's model manager, so later download commands go through this manifest
  // and folder. The three retry delays of 1 ms keep retries from slowing the test.
  s.state().models = std::make_shared<models::ModelManager>(
      manifest, folder, config, http::HttpClient::default_client(), models::RetryDelays{1ms, 1ms, 1ms});
}

// Keeps only the names equal to `only`, so that their count can be checked. For example, {"a",
// "b", "a"} with "a" gives two entries.
std::vector<std::string> event_names(const std::vector<std::string>& names, std::string_view only) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n == only) out.push_back(n);
  }
  return out;
}

TEST(Commands, DownloadsAnnounceEveryModelAndTheirEnd) {
  CommandSession s(test::make_app());
  test::ModelServer server(std::string(3000, 'm'));
  serve_models(s, server, std::string(3000, 'm'));

  // Before any download, both manifest models are listed, and the first one is not yet downloaded.
  auto listed = s.call("list_models");
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["status"], "notDownloaded");

  // After mark(), since_mark() returns only the names recorded from here on, so earlier traffic
  // does not count.
  s.mark();
  auto started = s.call("download_all_models");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_TRUE(started.value["accepted"]);
  const Json finished = s.wait_event("job-finished");
  // The finished job lists the downloaded models in manifest order.
  EXPECT_EQ(finished["downloadedModels"], Json::parse(R"(["denoise","deblur"])"));
  s.wait_event("workspace-changed");
  const auto names = s.since_mark();
  // The list changes as the job starts (both models downloading), after each model and at its end.
  EXPECT_EQ(event_names(names, "models-changed").size(), 4u) << ::testing::PrintToString(names);
  // The last list change comes third from the end of the recorded names, just before the final two
  // entries.
  EXPECT_EQ(names[names.size() - 3], "models-changed");
  // A progress event goes out before the call's own answer, so the page hears of the job before
  // the answer reaches it.
  EXPECT_EQ(names.front(), "job-progress");  // before the answer

  // Nothing left to download: no job, the list instead, and nothing announced.
  s.mark();
  // "deblur" is already on disk, so no job is started. The answer carries the model list instead,
  // where index 1 is "deblur", the second manifest entry. The only thing recorded is the answer.
  auto nothing = s.call("download_model", {{"modelId", "deblur"}});
  EXPECT_EQ(nothing.value["job"], nullptr);
  EXPECT_EQ(nothing.value["models"][1]["status"], "downloaded");
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"answer"}));
}

// A download stalled on the server keeps a job running while the page goes on working.
TEST(Commands, WhileAJobRunsReadsGoOnAndImportsAreBlocked) {
  // A job that never finishes on its own is needed here, so every read and import below meets a
  // running job.
  CommandSession s(test::make_app());
  const fs::path clip = s.root() / "clip.mp4";
  ASSERT_TRUE(test::make_clip(clip, test::ClipSettings{}));
  const fs::path tone = s.root() / "tone.wav";
  test::make_media({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=1", "-c:a", "pcm_s16le"}, tone);
  const fs::path photo = s.root() / "photo.png";
  test::write_png(photo, test::gradient_rgb(96, 64), std::nullopt, 96, 64);
  // Each import answers "imported". Afterwards the system has seen a single call, allowing the
  // canonical video path, so the audio import asked the system for nothing.
  auto video = s.call("request_import", chosen_file("video", clip));
  auto audio = s.call("request_import", chosen_file("audio", tone));
  ASSERT_EQ(video.value["status"], "imported") << video.value;
  ASSERT_EQ(audio.value["status"], "imported") << audio.value;
  EXPECT_EQ(s.app().system->calls(), (std::vector<std::string>{"allow " + fs::canonical(clip).string()}));
  ASSERT_EQ(s.call("request_import", chosen_file("image", photo)).value["status"], "imported");
  ASSERT_TRUE(s.call("generate_preview", {{"module", "image"}}).value["accepted"]);
  s.wait_event("job-finished");
  // Once the preview job has finished, importing the same photo again asks for confirmation
  // instead of replacing it. Its requestId is answered further down while the download runs.
  auto image_question = s.call("request_import", chosen_file("image", photo));
  ASSERT_EQ(image_question.value["status"], "confirmationRequired");

  test::ModelServer server(std::string(4000, 'm'));
  // Every attempt stalls, so the download's read timeouts and retries keep the job running however slow
  // the calls below are on a busy machine.
  const test::Reply stall{test::Reply::Kind::StallAt, 100};
  // Both the scripted reply and every reply after it are the stall.
  server.script({stall}, stall);
  serve_models(s, server, std::string(4000, 'm'));
  // From this point until the cancel below, the download job is the runner's active job.
  ASSERT_TRUE(s.call("download_model", {{"modelId", "denoise"}}).value["accepted"]);

  // Reads still answer during the job. At the clip's default 30 fps, frame 15 lies at 15 / 30 =
  // 0.5 s, hence "00:00:00.500".
  auto frame = s.call("extract_video_frame",
                      {{"fileId", video.value["workspace"]["file"]["id"]}, {"frameIndex", 15u}});
  ASSERT_TRUE(frame.ok) << frame.value;
  EXPECT_EQ(frame.value["timecode"], "00:00:00.500");
  auto peaks = s.call("get_audio_peaks", {{"fileId", audio.value["workspace"]["file"]["id"]},
                                          {"lane", "source"},
                                          {"startSec", 0.0},
                                          {"endSec", 1.0},
                                          {"buckets", 8u}});
  ASSERT_TRUE(peaks.ok) << peaks.value;
  // The tone is one channel, and its 8 buckets give 16 values, two for each bucket.
  EXPECT_EQ(peaks.value["peaks"].size(), 16u);

  // Commands that would start or change work refuse while the job runs, each in its own answer
  // shape: this status record, an error detail, or an export answer that is not accepted.
  const Json blocked = {{"status", "blocked"}, {"message", "Another job is running."}};
  EXPECT_EQ(s.call("request_import", chosen_file("video", clip)).value, blocked);
  EXPECT_EQ(s.call("retry_history", {{"id", "x"}}).value, blocked);
  EXPECT_EQ(s.call("set_feature",
                   {{"module", "video"}, {"options", {{"feature", "denoise"}, {"strength", "full"}}}})
                .detail(),
            "Another job is running.");
  EXPECT_EQ(s.call("export_file", {{"module", "image"},
                                   {"format", "png"},
                                   {"quality", 300u},
                                   {"name", "x"},
                                   {"folder", "/tmp"},
                                   {"whiteBackground", false}})
                .value,
            Json::parse(R"({"accepted":false,"message":"Another job is running."})"));
  // An image question can still be answered: the job does not use the image.
  auto replaced = s.call("resolve_import", {{"requestId", image_question.value["confirmation"]["requestId"]},
                                            {"replace", true}});
  EXPECT_EQ(replaced.value["status"], "imported") << replaced.value;

  // The cancel names the active job's id and is reported as requested. Releasing the server
  // afterwards lets the stalled attempt end, so job-finished arrives.
  auto cancelled = s.call("cancel_job", {{"jobId", s.state().runner.active()->job_id}});
  EXPECT_EQ(cancelled.value, Json::parse(R"({"requested":true})"));
  server.release();
  s.wait_event("job-finished");
  // After the job has finished, a cancel for another id reports requested false.
  EXPECT_EQ(s.call("cancel_job", {{"jobId", "00000000-0000-4000-8000-000000000000"}}).value,
            Json::parse(R"({"requested":false})"));
}

TEST(Commands, SettingsPatchesAndExportFolders) {
  CommandSession s(test::make_app());
  const fs::path photo = s.root() / "photo.png";
  test::write_png(photo, test::gradient_rgb(96, 64), std::nullopt, 96, 64);
  ASSERT_EQ(s.call("request_import", chosen_file("image", photo)).value["status"], "imported");

  // A folder two levels below anything that exists is not used; the dialog says so.
  s.mark();
  // Neither "no" nor anything below it exists, so the folder lies two levels below existing paths.
  const fs::path far = s.root() / "no" / "such" / "folder";
  auto set = s.call("set_settings", {{"exportFolders", {{"image", far.string()}}}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value["exportFolders"]["image"], far.string());
  // The patch is stored as given and announced with settings-changed before its answer. The export
  // defaults then fall back to another folder and carry a notice.
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"settings-changed", "answer"}));
  auto defaults = s.call("get_export_defaults", {{"module", "image"}});
  ASSERT_TRUE(defaults.ok) << defaults.value;
  EXPECT_TRUE(defaults.value["folder"]["fallback"]);
  EXPECT_FALSE(defaults.value["folder"]["notice"].is_null());

  // A folder that does not exist yet but whose parent does is kept: the export creates it.
  const fs::path fresh = s.root() / "new-exports";
  ASSERT_TRUE(s.call("set_settings", {{"exportFolders", {{"image", fresh.string()}}}}).ok);
  defaults = s.call("get_export_defaults", {{"module", "image"}});
  EXPECT_EQ(defaults.value["folder"]["path"], fresh.string());
  EXPECT_FALSE(defaults.value["folder"]["fallback"]);

  // A settings folder that cannot be written: the patch fails and nothing changes or is announced.
  {
    // Opening files and creating folders fail with EACCES while `faults` lives, that is, until the
    // end of this block.
    test::FsFaults read_only;
    read_only.open_error = EACCES;
    read_only.create_folders_error = EACCES;
    file_io::ScopedOps faults(read_only);
    // An export folder that cannot be written is not offered.
    EXPECT_TRUE(s.call("get_export_defaults", {{"module", "image"}}).value["folder"]["fallback"]);
    s.mark();
    // The refused patch is followed only by the answer, with no settings-changed event. After the
    // block, lastStudio still reads "image", so nothing was written.
    auto refused = s.call("set_settings", {{"lastStudio", "audio"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"answer"}));
  }
  EXPECT_EQ(s.call("get_settings").value["lastStudio"], "image");
}

TEST(Commands, RequiredUpdateFromTheServiceClosesTheGate) {
  CommandSession s(test::make_app());
  test::LoopbackServer service;
  test::serve_required_update(service);
  service.start();
  // Both the config and the API client point at the loopback service, so check_update asks it and
  // not the public service.
  s.state().config.api_base = service.origin();
  s.state().api_client = http::HttpClient::default_client().for_api(service.origin());

  s.mark();
  auto checked = s.call("check_update");
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_TRUE(checked.value["required"]);
  // The gate is announced before the answer, kept in the update state, and saved in the settings
  // file as forced_update with version "1.0.0".
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"update-required", "answer"}));
  EXPECT_EQ(s.call("get_update_state").value["required"], "1.0.0");
  EXPECT_EQ(Settings::load(s.state().paths.settings()).forced_update->required_version, "1.0.0");

  // While the gate is closed, model downloads are refused with E_UPDATE_REQUIRED, while opening
  // the update download still works through the system.
  auto download = s.call("download_model", {{"modelId", "denoise"}});
  EXPECT_EQ(download.value["code"], "E_UPDATE_REQUIRED");
  EXPECT_TRUE(s.call("open_update_download").ok);
  EXPECT_EQ(s.app().system->calls().back(), "url https://corvel.studio/download");
}

TEST(Commands, OnlySiteLinksAreOpened) {
  CommandSession s(test::make_app());
  // Accepted links come back normalised: the explicit port 443 is dropped, and the backslash
  // before "@" becomes a path slash, so the host stays the site. Plain http, another port, user
  // info, a host that only begins with the site's name, and the file scheme are all refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://corvel.studio/help", "https://corvel.studio/help"},
      {"https://docs.corvel.studio/a", "https://docs.corvel.studio/a"},
      {"https://corvel.studio:443/x", "https://corvel.studio/x"},
      {"https://corvel.studio\\@evil.com/", "https://corvel.studio/@evil.com/"},
      {"http://corvel.studio/", std::nullopt},
      {"https://corvel.studio:8443/", std::nullopt},
      {"https://user@corvel.studio/", std::nullopt},
      {"https://corvel.studio.evil.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& [url, opened] : cases) {
    SCOPED_TRACE(url);
    auto answer = s.call("open_url", {{"url", url}});
    if (opened) {
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(s.app().system->calls().back(), "url " + *opened);
    } else {
      EXPECT_EQ(answer.detail(), "Unsupported URL.");
    }
  }
  // Without a forced update there is nothing for open_update_download to open, so it refuses.
  EXPECT_EQ(s.call("open_update_download").detail(), "no forced update");
}

TEST(Commands, QuitDuringAnExportAsksThenCancelsAndLeavesNothing) {
  CommandSession s(test::make_app());
  const fs::path photo = s.root() / "big.png";
  // A 2400 x 1600 picture makes an export that is still running when the quit requests arrive.
  test::write_png(photo, test::gradient_rgb(2400, 1600), std::nullopt, 2400, 1600);
  ASSERT_EQ(s.call("request_import", chosen_file("image", photo)).value["status"], "imported");
  // The export waits at its free-space check until the first quit request has been answered.
  auto checked = std::make_shared<std::promise<void>>();
  // The probe blocks until the promise is set, or for at most 10 s, and then reports 2^40 bytes
  // free. The export therefore cannot finish before the first quit request is answered.
  s.state().core->set_free_space_probe(
      [gate = checked->get_future().share()](const fs::path&) -> std::expected<uint64_t, std::error_code> {
        gate.wait_for(10s);
        return uint64_t{1} << 40;
      });
  const fs::path exports = s.root() / "exports";
  auto started = s.call("export_file", {{"module", "image"},
                                        {"format", "png"},
                                        {"name", "big_up"},
                                        {"folder", exports.string()},
                                        {"whiteBackground", false}});
  ASSERT_TRUE(started.value["accepted"]) << started.value;

  // An unconfirmed quit only asks: the job stays active and quit_confirmed stays false.
  auto asked = s.call("request_quit", {{"confirmed", false}});
  EXPECT_EQ(
      asked.value,
      Json::parse(
          R"({"confirmationRequired":true,"message":"A job is running. Quit and cancel it?","quitting":false})"));
  EXPECT_TRUE(s.state().runner.active().has_value());
  EXPECT_FALSE(s.state().quit_confirmed.load());
  // Opening the gate lets the export go on before the confirmed quit arrives.
  checked->set_value();

  // A confirmed quit cancels the job before it answers: by the time the answer arrives, no job is
  // active, and the system has been told to exit with 0.
  auto quit = s.call("request_quit", {{"confirmed", true}});
  EXPECT_EQ(quit.value, Json::parse(R"({"confirmationRequired":false,"message":null,"quitting":true})"));
  EXPECT_FALSE(s.state().runner.active().has_value());
  EXPECT_EQ(s.wait_event("job-finished")["job"]["state"], "cancelled");
  EXPECT_TRUE(s.state().quit_confirmed.load());
  EXPECT_EQ(s.app().system->calls().back(), "exit 0");
  // The cancelled export leaves no file in the export folder and nothing in the temporary folder.
  EXPECT_TRUE(!fs::exists(exports) || fs::is_empty(exports));
  EXPECT_TRUE(fs::is_empty(s.state().paths.temp()));
}

// The processes this test program started that are still alive (zombies included).
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  // Only entries whose names are all digits are processes. Any other entry in /proc is skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // is searched for. In "123 (ffmpeg) S 456 ...", skipping two characters past it leaves "S 456
    // ...", which gives state 'S' and parent 456.
    const auto close = line.rfind(')');
    // A process that ended after it was listed leaves an empty line with no ')', so it is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

TEST(Commands, QuitDuringAVideoExportLeavesNoChildProcess) {
  CommandSession s(test::make_app());
  const fs::path clip = s.root() / "clip.mp4";
  // A 1.5 s clip gives the export enough frames to still be running when the quit arrives.
  ASSERT_TRUE(test::make_clip(clip, test::ClipSettings{.seconds = 1.5}));
  ASSERT_EQ(s.call("request_import", chosen_file("video", clip)).value["status"], "imported");
  const fs::path exports = s.root() / "exports";
  auto started = s.call("export_file", {{"module", "video"},
                                        {"format", "mp4"},
                                        {"name", "clip_up"},
                                        {"folder", exports.string()},
                                        {"whiteBackground", false}});
  ASSERT_TRUE(started.value["accepted"]) << started.value;
  // Quit once frames flow through the decoder and the encoder.
  for (int i = 0; i < 1000; ++i) {
    const Json progress = s.wait_event("job-progress");
    if (!progress.is_object() || progress.value("doneUnits", uint64_t{0}) > 0) break;
  }
  auto quit = s.call("request_quit", {{"confirmed", true}});
  EXPECT_TRUE(quit.value["quitting"]);
  EXPECT_EQ(s.wait_event("job-finished")["job"]["state"], "cancelled");
  // No process started by this test program is left, not even a zombie, so every process the
  // export started has been waited for.
  EXPECT_EQ(child_processes(), std::vector<pid_t>{});
  EXPECT_TRUE(!fs::exists(exports) || fs::is_empty(exports));
  EXPECT_TRUE(fs::is_empty(s.state().paths.temp()));
}

TEST(Commands, QuitThatCannotEmptyTheTempFolderStaysOpen) {
  CommandSession s(test::make_app());
  // A file where the temp folder's parent should be: the temp folder cannot be reached at all.
  const fs::path parent = s.state().paths.temp().parent_path();
  fs::rename(parent, parent.string() + ".away");
  test::write_file(parent, std::string_view("x"));
  auto quit = s.call("quit_app");
  // The quit is refused with this detail: quit_confirmed stays false and the system gets no exit
  // call.
  EXPECT_EQ(quit.detail(), "temporary file cleanup failed");
  EXPECT_FALSE(s.state().quit_confirmed.load());
  EXPECT_TRUE(s.app().system->calls().empty());
  // With the folder restored, the same command succeeds and answers null.
  fs::remove(parent);
  fs::rename(parent.string() + ".away", parent);
  auto again = s.call("quit_app");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.value, nullptr);
}

}  // namespace
}  // namespace corvel

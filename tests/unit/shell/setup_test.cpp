// The setup step and the close, exit and drop handlers over a real command layer, without a window.
#include "corvel/shell/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "corvel/logging.h"
#include "corvel/models.h"
#include "support/app_support.h"
#include "support/fs_faults.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace corvel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch home with the XDG folders inside it, as the process environment would give them.
struct Home {
  // Declared first because members are built in declaration order, so the HOME entry in vars below
  // can read dir.path().
  test::TempDir dir;
  // HOME points into the scratch folder, and the constructor body adds the XDG entries after this
  // initializer has run, so a test can still edit or add entries before calling env().
  std::map<std::string, std::string> vars{{"HOME", dir.path().string()}};
  // These three paths are where the tests expect setup to put its data, temp and log folders from
  // the XDG variables set in the constructor, so they must follow the same per-app subfolder
  // layout.
  fs::path data() const { return dir / "data/studio.corvel.app"; }
  fs::path temp() const { return dir / "cache/studio.corvel.app/temp"; }
  fs::path logs() const { return dir / "state/studio.corvel.app/logs"; }
  // The lambda captures this and looks each name up at call time, so later edits to vars show
  // through and the Home must outlive every use of the lookup; an absent name answers nullopt, as
  // an unset variable would.
  platform::EnvLookup env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto found = vars.find(std::string(name));
      return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
  }
  Home() {
    vars["XDG_DATA_HOME"] = (dir / "data").string();
    vars["XDG_CACHE_HOME"] = (dir / "cache").string();
    vars["XDG_STATE_HOME"] = (dir / "state").string();
    // The API base is the loopback address that the update-check test below marks as one nothing
    // listens on, so setup's own service calls get no answer.
    vars["CORVEL_API_BASE"] = "http://127.0.0.1:9";
  }
};

// Holds the queue that handlers post events to and the handle built over it; tests read posted
// events with queue->drain(), and app is a reference into handle that stays valid while the Page
// lives.
struct Page {
  std::shared_ptr<app::MessageQueue> queue = std::make_shared<app::MessageQueue>();
  std::shared_ptr<app::AppHandle> handle =
      std::make_shared<app::AppHandle>(queue, std::make_shared<test::HeadlessSystem>());
  app::AppHandle& app = *handle;
};

// Creates the parent folder first because a fresh Home has none, then writes a settings file
// holding only a forcedUpdate record with the given requiredVersion.
void write_forced_update(const fs::path& settings, std::string_view required) {
  fs::create_directories(settings.parent_path());
  test::write_file(settings, R"({"forcedUpdate":{"requiredVersion":")" + std::string(required) +
                                 R"(","latestVersion":"2.0.0","url":"https://corvel.studio/download"}})");
}

TEST(ShellSetup, StoresTheStateWithAnEmptyTempFolderAndNoStrayModelFiles) {
  Home home;
  const auto models = home.data() / "models";
  // The first bundled model's file name, so that name plus ".part" counts as a partial download of
  // a listed model rather than a stray file.
  const auto listed = models::Manifest::bundled().models.front().file;
  for (const auto& file : {home.temp() / "left-over.png", models / "stray.onnx", models / (listed + ".part"),
                           models / "manifest.json"}) {
    fs::create_directories(file.parent_path());
    test::write_file(file, "x");
  }
  Page setup;

  auto state = run_setup(setup.app, home.env());
  ASSERT_TRUE(state) << state.error();
  // Setup both returns the state and stores it on the app, and the two must be the same.
  EXPECT_EQ(setup.app.state(), *state);
  EXPECT_TRUE(fs::is_directory(home.temp()));
  EXPECT_TRUE(fs::is_empty(home.temp()));
  EXPECT_FALSE(fs::exists(models / "stray.onnx"));
  EXPECT_TRUE(fs::exists(models / (listed + ".part"))) << "a partial download of a listed model survives";
  EXPECT_TRUE(fs::exists(models / "manifest.json"));
  EXPECT_TRUE(fs::exists(home.logs() / "corvel.log"));
  EXPECT_FALSE((*state)->update_gate.blocks_jobs());
  EXPECT_TRUE(setup.queue->drain().empty()) << "nothing to announce without a stored required update";
}

TEST(ShellSetup, StoredRequiredUpdateStaysOnlyWhenNewerThanTheRunningVersion) {
  struct Case {
    std::string_view required;
    bool in_force;
  };
  // From these expectations the running version is at least 0.9.2 and below 1.0.0, since "0.9.2"
  // is dropped and "1.0.0" is kept; the two-part "1.0" is dropped as well.
  for (const Case c : {Case{"1.0.0", true}, Case{"0.9.2", false}, Case{"0.9.1", false}, Case{"0.0.0", false},
                       Case{"1.0", false}}) {
    // A fresh Home and Page per case, so each run sees only its own settings file and its own
    // queue.
    Home home;
    write_forced_update(home.data() / "settings.json", c.required);
    Page setup;
    auto state = run_setup(setup.app, home.env());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)->update_gate.blocks_jobs(), c.in_force) << c.required;
    const auto messages = setup.queue->drain();
    EXPECT_EQ(test::message_names(messages),
              c.in_force ? std::vector<std::string>{"update-required"} : std::vector<std::string>{})
        << c.required;
    // Reloading from disk shows that setup also rewrites the settings file: a record that is no
    // longer in force is removed, not only ignored.
    const auto stored = Settings::load(home.data() / "settings.json").forced_update;
    EXPECT_EQ(stored.has_value(), c.in_force) << c.required << ": the record leaves the settings file";
  }
}

TEST(ShellSetup, FailsWithTheStepsOwnWordsAndStoresNothing) {
  {
    Home home;
    // Set after construction, which works because env() reads vars at each lookup.
    home.vars["CORVEL_EP"] = "quantum";
    Page setup;
    const auto state = run_setup(setup.app, home.env());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "Invalid CORVEL_EP configuration");
    EXPECT_FALSE(fs::exists(home.logs() / "corvel.log")) << "the configuration is read before logging starts";
    EXPECT_FALSE(setup.app.state());
  }
  {
    Page setup;
    // A lookup that answers nullopt for every name, so there is neither HOME nor any XDG folder to
    // derive paths from.
    const auto state = run_setup(setup.app, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_FALSE(state) << "without a home folder nothing is emptied";
    EXPECT_FALSE(setup.app.state());
  }
}

TEST(ShellSetup, StartUpUpdateCheckAppliesTheServicesAnswerAndNothingWithoutOne) {
  test::LoopbackServer service;
  test::serve_required_update(service);
  service.start();
  struct Case {
    std::string base;
    std::vector<std::string> events;
  };
  for (const auto& c :
       {Case{service.origin(), {"update-required"}}, Case{"http://127.0.0.1:9", {}} /* nothing listens */}) {
    auto app = test::make_app();
    // Each case builds its own app, so the gate and the settings file start clear, and a base with
    // no listener must leave both untouched.
    run_update_check(*app->handle, http::HttpClient::default_client().for_api(c.base), c.base);
    EXPECT_EQ(test::message_names(app->queue->drain()), c.events) << c.base;
    EXPECT_EQ(app->state->update_gate.blocks_jobs(), !c.events.empty()) << c.base;
    EXPECT_EQ(Settings::load(app->state->paths.settings()).forced_update.has_value(), !c.events.empty());
  }
  // Before setup has stored the state the answer is dropped.
  auto early = test::make_app(true, update::UpdateGate(), /*store_state=*/false);
  run_update_check(*early->handle, http::HttpClient::default_client().for_api(service.origin()),
                   service.origin());
  EXPECT_TRUE(early->queue->drain().empty());
  EXPECT_FALSE(early->state->update_gate.blocks_jobs());
}

// A job that runs until the test lets it end.
class RunningJob {
 public:
  // The job body polls a shared flag every 5 ms, so the runner stays busy with one running job
  // until the destructor releases it.
  explicit RunningJob(JobRunner runner) : runner_(std::move(runner)) {
    const JobSpec job{1, Feature::Upscale, ProgressUnit::Tiles, Module::Image, JobType::Export};
    auto started = runner_.start(
        job, log_.sink(),
        [release = release_](JobContext&) -> JobResult<> {
          while (!release->load()) std::this_thread::sleep_for(5ms);
          return {};
        },
        [] {});
    EXPECT_TRUE(started);
  }
  // Sets the flag and then waits for the job's final event, so the job has ended before runner_
  // and log_ are destroyed.
  ~RunningJob() {
    release_->store(true);
    log_.wait_final();
  }

 private:
  JobRunner runner_;
  test::EventLog log_;
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
};

// A second copy is refused when it shares either folder with a running one: two copies with their
// own cache folders on one data folder would each rewrite the other's history.
TEST(ShellSetup, ASecondCopySharingTheCacheOrTheDataFolderIsRefused) {
  test::TempDir dir;
  const platform::AppDirs first{dir / "data", dir / "cache", dir / "logs"};
  const struct {
    const char* name;
    platform::AppDirs dirs;
    bool refused;
  } cases[] = {
      {"the same folders", first, true},
      {"the same data folder, its own cache", {dir / "data", dir / "cache2", dir / "logs2"}, true},
      {"the same cache folder, its own data", {dir / "data2", dir / "cache", dir / "logs2"}, true},
      {"folders of its own", {dir / "data3", dir / "cache3", dir / "logs3"}, false},
  };
  auto running = take_instance_locks(first);
  ASSERT_TRUE(running.has_value());
  // Two locks, one each for the data and cache folders; the logs folder is not locked.
  EXPECT_EQ(running->held.size(), 2u);
  for (const auto& c : cases) {
    EXPECT_EQ(!take_instance_locks(c.dirs).has_value(), c.refused) << c.name;
  }
  // Destroying the held locks releases them, which the retake on the next line relies on.
  running.reset();
  EXPECT_TRUE(take_instance_locks(first).has_value()) << "the locks end with the copy that held them";
}

// However the folders are laid out, the program starts unless another copy holds a lock: one folder
// in both roles (named alike or by a link or a "..") is locked once, and a file system that cannot lock
// (NFS without its lock service, some FUSE mounts) starts the program unguarded, with a warning naming
// the folder. A second copy on a locked folder is still refused.
TEST(ShellSetup, InstanceLocksOnEveryFolderLayout) {
  test::TempDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "elsewhere");
  // The link and the ".." path give one folder under other names, which must still be locked only
  // once.
  fs::create_directory_symlink(dir / "one", dir / "link");
  const fs::path one = dir / "one";
  const struct {
    const char* name;
    fs::path data, cache;
    int flock_error;  // what every lock attempt answers, 0 for the real call
    bool started;
    size_t held;
    std::vector<fs::path> warned;
  } cases[] = {
      {"separate folders", dir / "data", dir / "cache", 0, true, 2, {}},
      {"one folder for data and cache", one, one, 0, true, 1, {}},
      {"one folder, a trailing separator", one, dir / "one/", 0, true, 1, {}},
      {"one folder and a link to it", one, dir / "link", 0, true, 1, {}},
      {"one folder and a path through ..", one, dir / "elsewhere/../one", 0, true, 1, {}},
      {"no locks on this file system (ENOLCK)",
       dir / "d1",
       dir / "c1",
       ENOLCK,
       true,
       0,
       {dir / "c1", dir / "d1"}},
      {"no locks on this file system (EOPNOTSUPP)",
       dir / "d2",
       dir / "c2",
       EOPNOTSUPP,
       true,
       0,
       {dir / "c2", dir / "d2"}},
      {"no locks, one folder in both roles", one, dir / "link", ENOLCK, true, 0, {dir / "link"}},
      {"held by another copy (EWOULDBLOCK)", dir / "d3", dir / "c3", EWOULDBLOCK, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    logging::ScopedCapture capture([&](const std::string& line) { lines.push_back(line); });
    std::optional<InstanceLocks> locks;
    {
      // The injected flock error applies only inside this block, so the second-copy checks further
      // down take real locks.
      test::FsFaults faults;
      faults.flock_error = c.flock_error;
      file_io::ScopedOps scope(faults);
      locks = take_instance_locks({c.data, c.cache, dir / "logs"});
    }
    ASSERT_EQ(locks.has_value(), c.started);
    if (!locks) continue;
    EXPECT_EQ(locks->held.size(), c.held);
    // One WARN line per folder left unlocked; the expected lists give the cache folder before the
    // data folder, and a folder used in both roles is warned once, under its cache name (the
    // link).
    log_unlocked_folders(*locks);
    ASSERT_EQ(lines.size(), c.warned.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(" WARN "), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("folder=\"" + c.warned[i].string() + "\""), std::string::npos) << lines[i];
    }
    // With nothing held there is no lock for a second copy to collide with, so the refusal checks
    // are skipped.
    if (c.held == 0) continue;
    // A second copy sharing the locked folder, in either role, is refused.
    EXPECT_FALSE(take_instance_locks({c.data, dir / "cache-b", dir / "logs"}).has_value());
    EXPECT_FALSE(take_instance_locks({dir / "data-b", c.cache, dir / "logs"}).has_value());
  }
}

TEST(ShellHandlers, CloseAndExitAskWhileAJobRunsUntilTheQuitIsConfirmed) {
  auto app = test::make_app();
  // A file in the temp folder shows whether an exit went ahead, since only that empties the
  // folder.
  const fs::path marker = app->state->paths.temp() / "working.png";
  test::write_file(marker, "x");
  EXPECT_FALSE(quit_needs_confirmation(*app->handle));
  RunningJob job(app->state->runner);
  // Clears any events posted when the job started, so the checks below see only what the quit
  // handlers post.
  app->queue->drain();

  // The window's own quit question reads the same rule and leaves the page's dialog to the handlers.
  EXPECT_TRUE(quit_needs_confirmation(*app->handle));
  EXPECT_TRUE(app->queue->drain().empty());
  // While the job runs, close and exit each refuse and post one "quit-requested" event whose
  // payload asks for confirmation, with quitting false.
  EXPECT_FALSE(close_requested(*app->handle));
  EXPECT_FALSE(exit_requested(*app->handle));
  EXPECT_TRUE(fs::exists(marker)) << "a refused exit leaves the working files";
  const auto messages = app->queue->drain();
  ASSERT_EQ(test::message_names(messages), (std::vector<std::string>{"quit-requested", "quit-requested"}));
  EXPECT_EQ(
      std::get<app::EventMessage>(messages[0]).payload.dump(),
      R"({"confirmationRequired":true,"message":"A job is running. Quit and cancel it?","quitting":false})");

  // The confirmation flag is set directly on the state; after that the job no longer holds the
  // quit, both handlers go ahead without posting anything, and exit empties the temp folder.
  app->state->quit_confirmed.store(true);
  EXPECT_FALSE(quit_needs_confirmation(*app->handle));
  EXPECT_TRUE(close_requested(*app->handle));
  EXPECT_TRUE(exit_requested(*app->handle));
  EXPECT_FALSE(fs::exists(marker)) << "an exit that goes ahead empties the temp folder";
  EXPECT_TRUE(app->queue->drain().empty());
}

TEST(ShellHandlers, BeforeSetupEverythingClosesAndNothingIsDeleted) {
  // The state is not stored on the handle, so even with a job running the handlers let the program
  // close and leave the temp file in place.
  auto app = test::make_app(true, update::UpdateGate(), /*store_state=*/false);
  const fs::path marker = app->state->paths.temp() / "working.png";
  test::write_file(marker, "x");
  RunningJob job(app->state->runner);
  EXPECT_FALSE(quit_needs_confirmation(*app->handle));
  EXPECT_TRUE(close_requested(*app->handle));
  EXPECT_TRUE(exit_requested(*app->handle));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ShellHandlers, DroppedFilesKeepTheirOrderWithANoticeForMoreThanOne) {
  auto app = test::make_app();
  files_dropped(*app->handle, {"/home/ann/one.png"});
  // Three paths in one drop keep their order, and the invalid UTF-8 byte in the last one comes
  // back as the U+FFFD replacement character.
  files_dropped(*app->handle, {"/a/1.png", "/a/folder", std::string("/a/bad\xff.wav")});
  const auto messages = app->queue->drain();
  ASSERT_EQ(test::message_names(messages), (std::vector<std::string>{"files-dropped", "files-dropped"}));
  // With a single path the notice is JSON null.
  EXPECT_EQ(std::get<app::EventMessage>(messages[0]).payload.dump(),
            R"({"paths":["/home/ann/one.png"],"notice":null})");
  EXPECT_EQ(std::get<app::EventMessage>(messages[1]).payload,
            app::Json::parse(R"({"paths":["/a/1.png","/a/folder","/a/bad\ufffd.wav"],)"
                             R"("notice":"Corvel Studio opens one file at a time."})"));
}

}  // namespace
}  // namespace corvel::shell

/*
 * Tests how Settings reads settings.json, writes it back, applies patches, and produces the JSON
 * sent to the interface. It also tests how an export folder is chosen when the configured one
 * cannot be used. Loading accepts an object or a positional array and a legacy exportFolder key.
 * Any damaged part makes the whole result the defaults, and the file is never changed. Saving
 * writes compact JSON in a fixed key order with mode 0600. Resolution takes a probe function, so
 * tests can deny folders without changing permissions; the TempHome fixture points HOME at a
 * temporary folder so the default media folders are predictable.
 */
#include "corvel/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "settings_export.h"
#include "support/hostile_input.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvel {

// gtest finds this through argument-dependent lookup in namespace corvel, so a failed EXPECT_EQ on
// a ResolvedFolder prints its path, its notice (or "no notice") and its fallback flag.
void PrintTo(const ResolvedFolder& r, std::ostream* os) {
  *os << "{" << r.path << ", " << (r.notice ? *r.notice : "no notice") << ", " << r.fallback << "}";
}

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// One forced-update record is shared by the load, save, patch and wire tests.
const ForcedUpdateRecord kForced{"1.0.0", "1.2.0", "https://corvel.studio/download"};

// with starts from a default Settings and applies only the listed changes, so each expected value
// names just its differences from the defaults.
Settings with(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

// Each case writes the bytes, loads them, and checks that the file is byte-for-byte unchanged
// afterwards.
TEST(SettingsLoad, FilesInTable) {
  struct Case {
    std::string name;
    std::string bytes;
    Settings expected;
  };
  const Settings defaults;
  // The array form is positional: exportFolders, then the legacy exportFolder, lastStudio,
  // modelsCardDismissed and forcedUpdate. A shorter array leaves the rest at their defaults, and a
  // sixth element is refused.
  const std::vector<Case> cases = {
      {"unknown key skipped", R"({"exportFolders":{"image":"/p"},"lastStudio":"audio","theme":"dark"})",
       with([](Settings& s) {
         // The unknown theme key does not stop the known keys from loading.
         s.export_folders.image = "/p";
         s.last_studio = Module::Audio;
       })},
      {"all keys",
       R"({"exportFolders":{"image":"","video":"/v","audio":null},"lastStudio":"video","modelsCardDismissed":true,)"
       R"("forcedUpdate":{"requiredVersion":"1.0.0","latestVersion":"1.2.0","url":"https://corvel.studio/download"}})",
       with([](Settings& s) {
         // An empty string is a set value and stays distinct from an unset folder, while audio
         // given as null stays unset.
         s.export_folders.image = "";
         s.export_folders.video = "/v";
         s.last_studio = Module::Video;
         s.models_card_dismissed = true;
         s.forced_update = kForced;
       })},
      {"nulls are absent values",
       R"({"exportFolders":{},"exportFolder":null,"lastStudio":null,"modelsCardDismissed":null,"forcedUpdate":null})",
       defaults},
      {"trailing newline", "{\"lastStudio\":\"video\"}\n",
       with([](Settings& s) { s.last_studio = Module::Video; })},
      {"legacy fixed replaces the folders",
       R"({"exportFolders":{"image":"/i"},"exportFolder":{"mode":"fixed","path":"/legacy"}})",
       with([](Settings& s) {
         // A fixed legacy folder overrides even the image folder given in exportFolders.
         s.export_folders = {"/legacy", "/legacy", "/legacy"};
       })},
      {"legacy original changes nothing",
       R"({"exportFolder":{"mode":"original"},"exportFolders":{"audio":"/a"}})",
       with([](Settings& s) { s.export_folders.audio = "/a"; })},
      {"arrays in key order",
       R"([["/i",null,"/a"],["fixed","/legacy"],"audio",true,["2.0.0","2.1.0","https://u"]])",
       with([](Settings& s) {
         // Here the legacy pair in the second slot replaces the /i and /a from the first slot,
         // while the studio, the flag and the forced update come from their own slots.
         s.export_folders = {"/legacy", "/legacy", "/legacy"};
         s.last_studio = Module::Audio;
         s.models_card_dismissed = true;
         s.forced_update = ForcedUpdateRecord{"2.0.0", "2.1.0", "https://u"};
       })},
      {"short array", R"([{"video":"/v"}])", with([](Settings& s) { s.export_folders.video = "/v"; })},
      // Damaged files: the defaults, and a valid folder in the same file is lost too.
      {"unknown studio", R"({"exportFolders":{"image":"/p"},"lastStudio":"photo"})", defaults},
      {"studio names are case sensitive", R"({"lastStudio":"Image"})", defaults},
      {"exportFolders null", R"({"exportFolders":null,"lastStudio":"audio"})", defaults},
      {"exportFolders number entry", R"({"exportFolders":{"image":5}})", defaults},
      {"exportFolders string", R"({"exportFolders":"/p"})", defaults},
      {"flag of the wrong type", R"({"modelsCardDismissed":"yes"})", defaults},
      {"legacy mode unknown", R"({"exportFolder":{"mode":"desktop"}})", defaults},
      {"legacy fixed without path", R"({"exportFolder":{"mode":"fixed"}})", defaults},
      {"forced update incomplete",
       R"({"lastStudio":"audio","forcedUpdate":{"requiredVersion":"1.0.0","url":"https://u"}})", defaults},
      {"forced update wrong type",
       R"({"forcedUpdate":{"requiredVersion":1,"latestVersion":"1","url":"https://u"}})", defaults},
      {"text after the value", R"({"lastStudio":"audio"} x)", defaults},
      {"two values", R"({"lastStudio":"audio"}{})", defaults},
      {"duplicate key", R"({"lastStudio":"audio","lastStudio":"video"})", defaults},
      {"duplicate nested key", R"({"lastStudio":"audio","exportFolders":{"image":"/a","image":"/b"}})",
       defaults},
      {"duplicate unknown key", R"({"lastStudio":"audio","x":1,"x":2})", defaults},
      {"array too long", R"([null,null,"audio",true,null,1])", defaults},
      {"not an object", R"("settings")", defaults},
      {"empty file", "", defaults},
      {"not json", "lastStudio=audio", defaults},
      {"not utf-8", "{\"exportFolders\":{\"image\":\"/p\xFF\"}}", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"lastStudio\":\"audio\"}", defaults},
      {"NUL byte after the value", std::string("{\"lastStudio\":\"audio\"}\0", 23), defaults},
      // Used to overflow the stack on every start.
      {"nested too deeply", "{\"lastStudio\":\"audio\",\"x\":" + test::nested_arrays(100'000) + "}",
       defaults},
      {"nested 65 levels", "{\"lastStudio\":\"audio\",\"x\":" + test::nested_arrays(64) + "}", defaults},
  };
  // A fresh folder per case keeps each file and any leftovers apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "settings.json", c.bytes);
    EXPECT_EQ(Settings::load(dir / "settings.json"), c.expected);
    // Loading never repairs the file.
    EXPECT_EQ(read_file(dir / "settings.json"), c.bytes);
  }
}

// A missing file gives the defaults and is not created.
TEST(SettingsLoad, MissingOrUnreadableFileGivesDefaults) {
  TempDir dir;
  EXPECT_EQ(Settings::load(dir / "settings.json"), Settings{});
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  // A folder, a named pipe and an oversized file all give the defaults.
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(Settings::load(dir / "folder.json"), Settings{});
  // A named pipe would block the start for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(Settings::load(dir / "pipe.json"), Settings{});
  // Larger than any settings file can be: not read at all.
  write_file(dir / "huge.json", R"({"lastStudio":"audio","x":")" + std::string(1024 * 1024, 'x') + "\"}");
  EXPECT_EQ(Settings::load(dir / "huge.json"), Settings{});
}

// A settings write the program was killed in left ".tmp" and six characters beside the file; the
// next start removes it, and nothing else.
TEST(SettingsLoad, RemovesTheTemporaryFileOfAKilledWrite) {
  // The partial write is removed and the real file still loads. ".tmp-notes" also has six
  // characters after ".tmp" yet is kept, so the match does not rest on length alone.
  TempDir dir;
  write_file(dir / "settings.json", R"({"lastStudio":"video"})");
  write_file(dir / ".tmpq7Rz0a", R"({"lastStud)");
  write_file(dir / ".tmp-notes", "mine");
  EXPECT_EQ(Settings::load(dir / "settings.json").last_studio, Module::Video);
  EXPECT_FALSE(fs::exists(dir / ".tmpq7Rz0a"));
  EXPECT_EQ(read_file(dir / ".tmp-notes"), "mine");
}

// Loading drops the unknown theme key, and saving fixes the key order, writes unset folders as
// null and always writes the flag.
TEST(SettingsSave, ExactBytesInKeyOrder) {
  TempDir dir;
  // The data folder does not exist yet, so save must make the parent itself.
  const auto path = dir / "data" / "settings.json";
  write_file(dir / "in.json", R"({"theme":"dark","lastStudio":"audio","exportFolders":{"image":"/p"}})");
  const Settings loaded = Settings::load(dir / "in.json");
  ASSERT_TRUE(loaded.save(path));
  EXPECT_EQ(read_file(path),
            R"({"exportFolders":{"image":"/p","video":null,"audio":null},"lastStudio":"audio",)"
            R"("modelsCardDismissed":false})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // with_forced_update returns a changed copy; loaded is left as it was.
  const Settings forced = loaded.with_forced_update(kForced);
  ASSERT_TRUE(forced.save(path));
  EXPECT_EQ(
      read_file(path),
      R"({"exportFolders":{"image":"/p","video":null,"audio":null},"lastStudio":"audio",)"
      R"("modelsCardDismissed":false,"forcedUpdate":{"requiredVersion":"1.0.0","latestVersion":"1.2.0",)"
      R"("url":"https://corvel.studio/download"}})");
  // The saved forced update survives a load, matching the whole record.
  EXPECT_EQ(Settings::load(path), forced);

  // Clearing the record drops the key from the file entirely; it is not written as null.
  ASSERT_TRUE(forced.with_forced_update(std::nullopt).save(path));
  EXPECT_EQ(read_file(path).find("forcedUpdate"), std::string::npos);
}

// After one load and save, the legacy key is replaced by three explicit folders. The default
// studio image is written out as well.
TEST(SettingsSave, LegacyFormIsNotWrittenBack) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"exportFolder":{"mode":"fixed","path":"/old"}})");
  ASSERT_TRUE(Settings::load(dir / "settings.json").save(dir / "settings.json"));
  EXPECT_EQ(read_file(dir / "settings.json"),
            R"({"exportFolders":{"image":"/old","video":"/old","audio":"/old"},"lastStudio":"image",)"
            R"("modelsCardDismissed":false})");
}

// A parent path that is a file makes save fail with WriteDenied, and the blocking file keeps its
// bytes.
TEST(SettingsSave, FailureKeepsThePreviousFile) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  const auto r = Settings{}.save(dir / "blocker" / "settings.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::WriteDenied);
  EXPECT_EQ(read_file(dir / "blocker"), "x");
}

// In a patch, a folder given as null clears it and an absent folder is kept. Null for the whole
// exportFolders object or for lastStudio changes nothing, and the unknown "other" entry is
// ignored. forcedUpdate cannot be changed through a patch.
TEST(SettingsPatch, Table) {
  struct Case {
    std::string name;
    std::string patch;
    std::optional<Settings> expected;  // none: the patch is refused
  };
  // The base has all three folders, a studio and a forced update, so clearing and keeping can each
  // be seen.
  const Settings base = with([](Settings& s) {
    s.export_folders = {"/i", "/v", "/a"};
    s.last_studio = Module::Video;
    s.forced_update = kForced;
  });
  auto changed = [&base](std::function<void(Settings&)> change) {
    Settings s = base;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"clear only video", R"({"exportFolders":{"video":null}})",
       changed([](Settings& s) { s.export_folders.video.reset(); })},
      {"folders null", R"({"exportFolders":null})", base},
      {"empty patch", "{}", base},
      {"empty folder text", R"({"exportFolders":{"image":""}})",
       changed([](Settings& s) { s.export_folders.image = ""; })},
      {"set two folders", R"({"exportFolders":{"image":"/x","audio":"/y","other":1}})",
       changed([](Settings& s) { s.export_folders.image = "/x", s.export_folders.audio = "/y"; })},
      {"studio null and flag", R"({"lastStudio":null,"modelsCardDismissed":true})",
       changed([](Settings& s) { s.models_card_dismissed = true; })},
      {"studio", R"({"lastStudio":"audio"})", changed([](Settings& s) { s.last_studio = Module::Audio; })},
      {"forced update is not patchable", R"({"forcedUpdate":null})", base},
      {"array form", R"([{"audio":null},"image",false])", changed([](Settings& s) {
         s.export_folders.audio.reset();
         s.last_studio = Module::Image;
       })},
      {"boolean folder", R"({"exportFolders":{"image":true},"lastStudio":"audio"})", std::nullopt},
      {"number folder", R"({"exportFolders":{"video":3}})", std::nullopt},
      {"folders not an object", R"({"exportFolders":"/x"})", std::nullopt},
      {"unknown studio", R"({"lastStudio":"photo"})", std::nullopt},
      {"flag of the wrong type", R"({"modelsCardDismissed":"true"})", std::nullopt},
      {"not an object", R"(5)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every patch text here is valid JSON; only its shape is under test.
    auto patch = SettingsPatch::from_json(Json::parse(c.patch));
    if (!c.expected) {
      EXPECT_FALSE(patch.has_value());
      continue;
    }
    ASSERT_TRUE(patch.has_value()) << patch.error();
    const Settings before = base;
    // patched returns a new Settings, and the next check confirms that base was not modified.
    EXPECT_EQ(base.patched(std::move(*patch)), *c.expected);
    EXPECT_EQ(base, before);
  }
  // The refusal message names the allowed types for a folder entry.
  const auto refused = SettingsPatch::from_json(Json::parse(R"({"exportFolders":{"image":true}})"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("null or a string"), std::string::npos) << refused.error();
}

// A home folder for the export-folder tests: no user folder settings, so the media folders are the
// usual names inside it.
class TempHome : public ::testing::Test {
 protected:
  // HOME is pointed at the temporary home and XDG_CONFIG_HOME is unset, so no user-dirs file
  // applies.
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }
  // Members are destroyed in reverse order, so env_ goes before home_.
  TempDir home_;
  ScopedEnv env_;
};

using SettingsWire = TempHome;

// exportFolderPaths adds the folder each module would really use: a set folder as given, an unset
// one as the media folder plus the app folder name. The forced update is left out.
TEST_F(SettingsWire, AddsEffectiveFoldersAndLeavesOutTheForcedUpdate) {
  const Settings s = with([](Settings& s) {
    s.export_folders.video = "/movies/mine";
    s.last_studio = Module::Audio;
    s.forced_update = kForced;
  });
  const auto home = home_.path().string();
  EXPECT_EQ(
      s.to_wire_json().dump(),
      R"({"exportFolders":{"image":null,"video":"/movies/mine","audio":null},"exportFolderPaths":{"image":")" +
          home + R"(/Pictures/Corvel Studio","video":"/movies/mine","audio":")" + home +
          R"(/Music/Corvel Studio"},"lastStudio":"audio","modelsCardDismissed":false})");
}

// A HOME with a byte that is not valid UTF-8 comes out with that byte replaced by the replacement
// character, so the folder texts can be sent as JSON strings.
TEST_F(SettingsWire, FolderTextsAreMadeValidUtf8) {
  env_.set("HOME", "/home/b\xE9la");
  const auto paths = Settings{}.export_folder_paths();
  EXPECT_EQ(paths.image, "/home/b\xEF\xBF\xBDla/Pictures/Corvel Studio");
  EXPECT_EQ(paths.video, "/home/b\xEF\xBF\xBDla/Videos/Corvel Studio");
}

using ExportFolderResolution = TempHome;

// Gathers every path under root whose name starts with ".tmp", to show that probing left no test
// files behind.
std::vector<std::string> temp_files_under(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".tmp")) found.push_back(e.path().string());
  }
  return found;
}

// Candidates are tried in this order: the override, the configured folder, the default folder
// under the media folder, then the media folder itself. A missing folder still counts when its
// parent exists.
TEST_F(ExportFolderResolution, Situations) {
  const fs::path home = home_.path();
  const fs::path pictures = home / "Pictures";
  const fs::path default_folder = pictures / "Corvel Studio";
  fs::create_directories(pictures);
  fs::create_directories(home / "Exports");
  fs::create_directories(home / "Denied");
  write_file(home / "a-file", "x");

  struct Case {
    std::string name;
    std::optional<std::string> configured;
    std::optional<fs::path> override_folder;
    // In Situations, the probe below refuses these folders before calling can_create_file_in.
    std::function<bool(const fs::path&)> denied;  // folders the probe may not write to
    ResolvedFolder expected;
  };
  const auto none = [](const fs::path&) { return false; };
  const std::string corvel_notice = "Your export folder isn't available. Saving to Corvel Studio instead.";
  // When the configured folder or override cannot be used, fallback is set and the notice names
  // the last part of the folder used. With nothing configured, the default is used without a
  // notice.
  const std::vector<Case> cases = {
      {"default folder not created yet",
       std::nullopt,
       std::nullopt,
       none,
       {default_folder, std::nullopt, false}},
      {"chosen folder writable",
       (home / "Exports").string(),
       std::nullopt,
       none,
       {home / "Exports", std::nullopt, false}},
      {"chosen folder missing but its parent exists",
       (home / "Exports" / "new").string(),
       std::nullopt,
       none,
       {home / "Exports" / "new", std::nullopt, false}},
      {"chosen folder on a volume that is not mounted",
       "/Volumes/Card/Exports",
       std::nullopt,
       none,
       {default_folder, corvel_notice, true}},
      {"chosen folder two levels below existing ones",
       (home / "a" / "b").string(),
       std::nullopt,
       none,
       {default_folder, corvel_notice, true}},
      {"chosen path is a file",
       (home / "a-file").string(),
       std::nullopt,
       none,
       {default_folder, corvel_notice, true}},
      {"chosen folder is the empty text", "", std::nullopt, none, {default_folder, corvel_notice, true}},
      {"chosen folder read-only",
       (home / "Denied").string(),
       std::nullopt,
       [&](const fs::path& p) { return p == home / "Denied"; },
       {default_folder, corvel_notice, true}},
      {"override first",
       (home / "Denied").string(),
       home / "Exports",
       none,
       {home / "Exports", std::nullopt, false}},
      {"override not writable",
       std::nullopt,
       home / "Denied",
       [&](const fs::path& p) { return p == home / "Denied"; },
       {default_folder, corvel_notice, true}},
      {"nothing writable",
       (home / "Exports").string(),
       std::nullopt,
       [](const fs::path&) { return true; },
       {pictures, "Your export folder isn't available. Saving to Pictures instead.", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.export_folders.image = c.configured;
    // The real file probe runs only for folders the case does not deny.
    const auto probe = [&c](const fs::path& folder) {
      return !c.denied(folder) && detail::can_create_file_in(folder);
    };
    EXPECT_EQ(detail::resolve_export_folder_with(Module::Image, s, c.override_folder, pictures, probe),
              c.expected);
  }
  // Resolution never creates the default folder, and probes leave no ".tmp" file under home.
  EXPECT_TRUE(temp_files_under(home).empty());
  EXPECT_FALSE(fs::exists(default_folder));
}

// Extra, doubled and dot parts in a spelling of the default folder make it the same candidate as
// that folder. A probe that always refuses then sees only two folders and ends at pictures.
TEST_F(ExportFolderResolution, SameFolderSpelledDifferentlyIsTriedOnce) {
  const fs::path pictures = home_.path() / "Pictures";
  fs::create_directories(pictures / "Corvel Studio");
  for (const std::string spelling : {"/Corvel Studio/", "//Corvel Studio", "/./Corvel Studio//"}) {
    Settings s;
    s.export_folders.image = pictures.string() + spelling;
    std::vector<fs::path> probed;
    const auto result = detail::resolve_export_folder_with(Module::Image, s, std::nullopt, pictures,
                                                           [&probed](const fs::path& folder) {
                                                             probed.push_back(folder);
                                                             return false;
                                                           });
    EXPECT_EQ(probed.size(), 2u) << spelling;  // the chosen folder, then the media folder
    EXPECT_EQ(result.path, pictures);
  }
}

// When the media folder's name is not valid UTF-8, the notice says "folder" instead of the name.
TEST_F(ExportFolderResolution, NoticeNamesFolderWhenTheNameIsNotText) {
  const fs::path media = home_.path() / "M\xFF";
  fs::create_directories(media);
  const auto r = detail::resolve_export_folder_with(Module::Audio, Settings{}, std::nullopt, media,
                                                    [](const fs::path&) { return false; });
  EXPECT_EQ(r.notice,
            std::optional<std::string>("Your export folder isn't available. Saving to folder instead."));
}

// The wrappers without a media folder argument take HOME from the environment.
TEST_F(ExportFolderResolution, UsesTheHomeFolderOfThePlatform) {
  const fs::path music = home_.path() / "Music";
  fs::create_directories(music);
  EXPECT_EQ(default_media_dir(Module::Audio), music);
  EXPECT_EQ(default_export_folder(Module::Video), home_.path() / "Videos" / "Corvel Studio");
  // The Videos folder does not exist: its default export folder is two levels down and skipped.
  EXPECT_EQ(resolve_export_folder(Module::Audio, Settings{}, std::nullopt),
            (ResolvedFolder{music / "Corvel Studio", std::nullopt, false}));
  // Videos is missing but its parent exists, so the Videos folder itself is chosen as a fallback.
  const auto video = resolve_export_folder(Module::Video, Settings{}, std::nullopt);
  EXPECT_EQ(video.path, home_.path() / "Videos");
  EXPECT_TRUE(video.fallback);

  // Only the set video folder is taken as given; the other two get their defaults.
  Settings only_video;
  only_video.export_folders.video = "/films";
  EXPECT_EQ(only_video.export_folder_paths(),
            (ExportFolderPaths{(home_.path() / "Pictures" / "Corvel Studio").string(), "/films",
                               (music / "Corvel Studio").string()}));
}

// An existing folder is accepted and missing levels are created.
TEST(EnsureExportDestination, CreatesOrRefuses) {
  TempDir dir;
  EXPECT_TRUE(ensure_export_destination(dir.path()));
  ASSERT_TRUE(ensure_export_destination(dir / "a" / "b" / "Corvel Studio"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "Corvel Studio"));

  write_file(dir / "file", "x");
  // A file, a path below a file and the empty path are refused with WriteDenied and no detail, and
  // the file keeps its contents.
  for (const fs::path& bad : {dir / "file", dir / "file" / "sub", fs::path("")}) {
    const auto r = ensure_export_destination(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::WriteDenied);
    EXPECT_EQ(r.error().detail, std::nullopt);
  }
  EXPECT_EQ(read_file(dir / "file"), "x");
}

}  // namespace
}  // namespace corvel

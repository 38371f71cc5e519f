/*
 * Tests the folder layout that AppPaths derives from a data, a cache and a logs folder, and the
 * platform lookup that produces those folders and the user's media folders from environment
 * variables. Each disk test builds its own TempDir root, so no case sees files from another. The
 * clear_temp cases put a folder, a file and links at the temp path and then check that nothing a
 * link points to is removed. The platform tests never read the real environment: env_of turns a
 * map into the EnvLookup that app_dirs and media_dir consult.
 */
#include "corvel/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "corvel/platform/user_dirs.h"
#include "support/temp_dir.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Arguments go in data, cache, logs order. Temp sits under the cache folder and settings under the
// data folder, and building the object creates nothing on disk, as the last check shows.
TEST(AppPaths, DerivesTempAndSettings) {
  const AppPaths p("/d", "/c", "/l");
  EXPECT_EQ(p.temp(), fs::path("/c/temp"));
  EXPECT_EQ(p.settings(), fs::path("/d/settings.json"));
  const AppPaths copy = p;
  EXPECT_EQ(copy, p);
  EXPECT_FALSE(fs::exists("/c/temp"));
}

// Outside the cache: a folder with a file, and a lone file, that links in the temp folder point to.
struct Outside {
  fs::path dir;
  fs::path file;
};

// The name is shown through SCOPED_TRACE when a check fails, and arrange puts something at the
// temp path before clear_temp runs.
struct TempCase {
  std::string name;
  std::function<void(const fs::path& temp, const Outside& outside)> arrange;
};

// Every case must end with temp as a real, empty folder while the folder and file outside keep
// their contents.
TEST(ClearTemp, NeverFollowsLinks) {
  const std::vector<TempCase> cases = {
      {"nothing there", [](const fs::path&, const Outside&) {}},
      {"a file named temp", [](const fs::path& t, const Outside&) { write_file(t, "x"); }},
      {"a link named temp to a folder",
       [](const fs::path& t, const Outside& o) { fs::create_directory_symlink(o.dir, t); }},
      {"a link named temp to a file",
       [](const fs::path& t, const Outside& o) { fs::create_symlink(o.file, t); }},
      {"a dangling link named temp",
       [](const fs::path& t, const Outside&) { fs::create_symlink("/nowhere/x", t); }},
      {"links inside temp",
       [](const fs::path& t, const Outside& o) {
         // Real files and folders sit beside links at two depths, plus a dangling link, so a
         // removal that followed any link would reach outside.dir.
         fs::create_directories(t / "sub" / "deeper");
         write_file(t / "a.png", "png");
         write_file(t / "sub" / "deeper" / "b.raw", "raw");
         fs::create_directory_symlink(o.dir, t / "to-dir");
         fs::create_symlink(o.file, t / "to-file");
         fs::create_directory_symlink(o.dir, t / "sub" / "deeper" / "to-dir");
         fs::create_symlink("/nowhere/x", t / "dangling");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // The outside folder and file sit in the same root as the cache but beside it, so only
    // following a link could reach them.
    const Outside outside{root / "outside", root / "keep.txt"};
    fs::create_directories(outside.dir / "inner");
    write_file(outside.dir / "inner" / "precious.txt", "precious");
    write_file(outside.file, "keep");
    const AppPaths paths(root / "data", root / "cache", root / "logs");
    // Only the cache folder is made here; whatever sits at the temp path comes from arrange.
    fs::create_directories(paths.cache());
    c.arrange(paths.temp(), outside);

    ASSERT_TRUE(paths.clear_temp());
    EXPECT_FALSE(fs::is_symlink(paths.temp()));
    ASSERT_TRUE(fs::is_directory(paths.temp()));
    EXPECT_TRUE(fs::is_empty(paths.temp()));
    EXPECT_EQ(read_file(outside.dir / "inner" / "precious.txt"), "precious");
    EXPECT_EQ(read_file(outside.file), "keep");
  }
}

// clear_temp makes the missing a/b parents of the cache folder itself.
TEST(ClearTemp, CreatesMissingParentsAndReportsAFileInTheWay) {
  TempDir root;
  const AppPaths deep(root / "d", root / "a" / "b" / "cache", root / "l");
  ASSERT_TRUE(deep.clear_temp());
  EXPECT_TRUE(fs::is_directory(deep.temp()));

  // With a regular file at the cache path, clear_temp returns an error value instead of throwing.
  write_file(root / "cache-file", "not a folder");
  const AppPaths blocked(root / "d", root / "cache-file", root / "l");
  const auto r = blocked.clear_temp();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::not_a_directory);
}

// initialize makes the missing data, cache and logs folders and empties temp, but leaves other
// contents of the data folder alone.
TEST(AppPathsInitialize, EmptiesTempAndLeavesTheOtherFolders) {
  TempDir root;
  const AppPaths paths(root / "share" / "data", root / "cache", root / "state" / "logs");
  fs::create_directories(paths.temp() / "job");
  write_file(paths.temp() / "job" / "frame.png", "f");
  fs::create_directories(paths.data());
  write_file(paths.data() / "settings.json", "{}");
  ASSERT_TRUE(paths.initialize());
  EXPECT_TRUE(fs::is_directory(paths.logs()));
  EXPECT_TRUE(fs::is_empty(paths.temp()));
  EXPECT_EQ(read_file(paths.data() / "settings.json"), "{}");
  // Running again on existing folders is fine.
  EXPECT_TRUE(paths.initialize());
}

// Folders are made in data, cache, logs order. Data exists afterwards, the cache fails under a
// file, and logs is never attempted.
TEST(AppPathsInitialize, StopsAtTheFirstFolderThatCannotBeCreated) {
  TempDir root;
  write_file(root / "file", "x");
  const AppPaths paths(root / "data", root / "file" / "cache", root / "logs");
  const auto r = paths.initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::not_a_directory);
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_FALSE(fs::exists(root / "logs"));
}

// The map is moved into the lambda. A name missing from the map gives nullopt, so an unset
// variable differs from one set to the empty string.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Data falls back to HOME/.local/share, cache to HOME/.cache and logs to HOME/.local/state, and
// each is followed by the app folder name. Logs also gets a further logs folder.
TEST(PlatformAppDirs, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<platform::AppDirs> dirs;  // none: start-up error
  };
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}},
       platform::AppDirs{"/home/u/.local/share/studio.corvel.app", "/home/u/.cache/studio.corvel.app",
                         "/home/u/.local/state/studio.corvel.app/logs"}},
      {{{"HOME", "/home/u"},
        {"XDG_DATA_HOME", "/x/data"},
        {"XDG_CACHE_HOME", "/x/cache"},
        {"XDG_STATE_HOME", "/x/st"}},
       platform::AppDirs{"/x/data/studio.corvel.app", "/x/cache/studio.corvel.app",
                         "/x/st/studio.corvel.app/logs"}},
      // Relative or empty XDG values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CACHE_HOME", ""}},
       platform::AppDirs{"/home/u/.local/share/studio.corvel.app", "/home/u/.cache/studio.corvel.app",
                         "/home/u/.local/state/studio.corvel.app/logs"}},
      // All three from XDG: no home needed.
      {{{"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}, {"XDG_STATE_HOME", "/x/st"}},
       platform::AppDirs{"/x/data/studio.corvel.app", "/x/cache/studio.corvel.app",
                         "/x/st/studio.corvel.app/logs"}},
      // Never "." or "/": without a home folder, start-up fails.
      {{}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
      {{{"HOME", "relative"}}, std::nullopt},
      {{{"XDG_DATA_HOME", "/x/data"}, {"XDG_STATE_HOME", "/x/st"}}, std::nullopt},
  };
  // In the last case XDG_CACHE_HOME is unset and there is no HOME. A single folder without a base
  // fails the whole lookup, even though the other two come from XDG.
  for (const auto& c : cases) {
    const auto got = platform::app_dirs(env_of(c.env));
    if (!c.dirs) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // On failure, the error is streamed into the message.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->data, c.dirs->data);
    EXPECT_EQ(got->cache, c.dirs->cache);
    EXPECT_EQ(got->logs, c.dirs->logs);
  }
}

// Without a user-dirs file, each media folder is the usual English name under HOME.
TEST(PlatformMediaDir, ReadsTheUserFolderSettings) {
  TempDir home;
  const auto env = env_of({{"HOME", home.path().string()}});
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Pictures, env), home / "Pictures");
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Videos, env), home / "Videos");
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Music, env), home / "Music");

  fs::create_directories(home / ".config");
  // The settings file expands $HOME and drops a trailing slash, and it takes an absolute value as
  // it stands.
  write_file(home / ".config" / "user-dirs.dirs",
             "# written by the desktop\n"
             "XDG_PICTURES_DIR=\"$HOME/Bilder/\"\n"
             "XDG_VIDEOS_DIR=\"/media/films\"\n"
             "XDG_MUSIC_DIR=\"$HOME/\"\n");
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Pictures, env), home / "Bilder");
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Videos, env), fs::path("/media/films"));
  // A folder set to the home folder itself is switched off: the usual name is used.
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Music, env), home / "Music");

  // The settings file follows XDG_CONFIG_HOME when it is absolute.
  TempDir config;
  // A user-dirs file under XDG_CONFIG_HOME replaces the one in HOME/.config completely, so
  // Pictures returns to its usual name instead of Bilder.
  write_file(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Audio\"\n");
  const auto with_config =
      env_of({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.path().string()}});
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Music, with_config), home / "Audio");
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Pictures, with_config), home / "Pictures");

  // With no HOME at all, the result is the relative path ".".
  EXPECT_EQ(platform::media_dir(platform::UserFolder::Pictures, env_of({})), fs::path("."));
}

}  // namespace
}  // namespace corvel

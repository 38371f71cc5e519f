/*
 * Tests the export history store, which keeps entries in "exports.json" and one JPEG per entry
 * under "thumbs" in a data folder. Loading checks the file strictly. A file that breaks the rules,
 * cannot be read, or is a pipe or too large is moved aside to the next free backup name, and the
 * history starts empty. Each load also sweeps leftover temporary files and thumbnails that neither
 * the history nor any readable backup names. Recording writes the thumbnail first and then the
 * whole file, keeps at most 500 entries, and undoes the thumbnail when the write fails. Other
 * tests cover listing, removal, retry options, and the thumbnail size and pixel rules.
 */
#include "corvel/history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "corvel/file_io.h"
#include "corvel/image.h"
#include "corvel/jobs.h"
#include "corvel/logging.h"
#include "support/hostile_input.h"
#include "support/png_file.h"
#include "support/temp_dir.h"

namespace corvel::history {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;

// Two fixed ids in canonical form, so thumbnails can be named before an entry exists.
constexpr std::string_view kId1 = "0b6b7a52-3e0c-4c43-9a65-4a3e1c6d2f10";
constexpr std::string_view kId2 = "7f0e8d1c-2b3a-4958-8776-a5b4c3d2e1f0";

// A valid stored entry as the file holds it.
Json stored_entry(std::string_view id, std::string_view created_at, std::string_view module = "image") {
  Json e;
  e["id"] = id;
  e["module"] = module;
  e["feature"] = "upscale";
  e["options"] = Json{{"feature", "upscale"}, {"scale", 2}};
  e["exportPath"] = "/nowhere/out.png";
  e["exportName"] = "out.png";
  e["originalPath"] = "/nowhere/in.png";
  e["originalName"] = "in.png";
  e["outputWidth"] = 20;
  e["outputHeight"] = 10;
  e["format"] = "png";
  e["sizeBytes"] = 1234;
  e["createdAt"] = created_at;
  // The stored url is not used as is: on load it is replaced by the path derived from the entry's
  // id.
  e["thumbnail"] = Json{{"url", "/old/place/thumb.jpg"}, {"width", 320}, {"height", 160}};
  e["exportMissing"] = false;
  e["originalMissing"] = false;
  return e;
}

fs::path history_file(const TempDir& dir) { return dir / "exports.json"; }

// A thumbnail maker that writes a small file, so recordings are quick.
Result<DisplayImage> fake_thumbnail(const fs::path& path) {
  write_file(path, "jpeg");
  return DisplayImage{path.string(), 320, 240};
}

// Describes a 40x20 PNG export of the image module, upscaled four times unless other options are
// given.
ExportRecord record_of(const fs::path& export_path, const fs::path& original,
                       FeatureOptions options = options::Upscale{Scale::Four}) {
  return ExportRecord{export_path, original, "png", 40, 20, std::move(options), Module::Image};
}

// Errors are read through the error code, so a missing folder gives an empty list rather than an
// exception. The sort makes comparisons independent of directory order.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HistoryLoad, MissingFileGivesAnEmptyHistoryAndCreatesNothing) {
  TempDir dir;
  const auto folder = dir / "history";
  auto store = HistoryStore::load(folder);
  const auto list = store.list(Module::Image, std::nullopt);
  EXPECT_TRUE(list.entries.empty());
  // An empty history still lists `runningExport` as null.
  EXPECT_EQ(list.to_json().dump(), R"({"entries":[],"runningExport":null})");
  // Loading creates nothing, so the data folder appears only on the first write.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(HistoryLoad, DamagedFilesAreMovedAsideAndTheHistoryStartsEmpty) {
  const std::string good = "[" + stored_entry(kId1, "2026-01-01T00:00:00+00:00").dump() + "]";
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json e = stored_entry(kId1, "2026-01-01T00:00:00+00:00");
    change(e);
    return "[" + e.dump() + "]";
  };
  struct Case {
    std::string name;
    std::string text;
  };
  // Widths must be unsigned 32-bit integers, so -1, 20.0 and 2^32 are each refused. Sizes must be
  // numbers and flags must be booleans. Modules and features must be known names. Thumbnails must
  // be complete objects. No key may repeat, and nothing may stand before or after the array.
  const std::vector<Case> cases = {
      {"not JSON", "not json at all"},
      {"trailing text", good + " x"},
      {"not an array", stored_entry(kId1, "2026-01-01T00:00:00+00:00").dump()},
      {"missing createdAt", with([](Json& e) { e.erase("createdAt"); })},
      {"missing exportMissing", with([](Json& e) { e.erase("exportMissing"); })},
      {"negative width", with([](Json& e) { e["outputWidth"] = -1; })},
      {"width with a fraction", with([](Json& e) { e["outputWidth"] = 20.0; })},
      {"width beyond 32 bits", with([](Json& e) { e["outputWidth"] = 4294967296ULL; })},
      {"size as text", with([](Json& e) { e["sizeBytes"] = "1234"; })},
      {"boolean as number", with([](Json& e) { e["exportMissing"] = 0; })},
      {"unknown module", with([](Json& e) { e["module"] = "music"; })},
      {"unknown feature", with([](Json& e) { e["feature"] = "colorize"; })},
      {"thumbnail without height", with([](Json& e) { e["thumbnail"].erase("height"); })},
      {"thumbnail as text", with([](Json& e) { e["thumbnail"] = "x.jpg"; })},
      {"key given twice", "[{\"module\":\"video\"," + good.substr(2)},
      {"thumbnail key given twice",
       std::string(good).insert(good.find("\"thumbnail\":{") + 13, "\"width\":2,")},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"NUL byte after the list", good + std::string(1, '\0')},
      // The options are kept as any JSON value, but not one that overflowed the stack on every start.
      {"options nested too deeply",
       [&] {
         // 5 is the length of `"x":0`, which is replaced by 100000 nested arrays inside the
         // options.
         std::string text = with([](Json& e) { e["options"]["x"] = 0; });
         return text.replace(text.find("\"x\":0"), 5, "\"x\":" + test::nested_arrays(100'000));
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(history_file(dir), c.text);
    auto store = HistoryStore::load(dir.path());
    EXPECT_FALSE(store.latest(Module::Image));
    EXPECT_FALSE(fs::exists(history_file(dir)));
    // The backup holds the refused bytes unchanged, so the user can repair and restore it.
    EXPECT_EQ(read_file(dir / "exports.json.bak"), c.text);
  }
}

TEST(HistoryLoad, APipeOrAHugeFileIsMovedAsideWithoutBeingRead) {
  TempDir dir;
  // A named pipe in the file's place must not block the load. It is moved aside like a damaged
  // file.
  ASSERT_EQ(::mkfifo(history_file(dir).c_str(), 0600), 0);
  EXPECT_FALSE(HistoryStore::load(dir.path()).latest(Module::Image));
  EXPECT_TRUE(fs::exists(dir / "exports.json.bak"));
  EXPECT_FALSE(fs::exists(history_file(dir)));
  // Beyond 16 MiB: no history of 500 entries is that large.
  std::ofstream(history_file(dir)) << "[" << std::string(16 * 1024 * 1024, ' ') << "]";
  EXPECT_FALSE(HistoryStore::load(dir.path()).latest(Module::Image));
  EXPECT_TRUE(fs::exists(dir / "exports.json.bak.2"));
}

// A history write the program was killed in left ".tmp" and six characters in the folder; the next
// start removes it, and nothing else.
TEST(HistoryLoad, RemovesTheTemporaryFileOfAKilledWrite) {
  TempDir dir;
  write_file(history_file(dir), "[" + stored_entry(kId1, "2026-01-01T00:00:00+00:00").dump() + "]");
  write_file(dir / ".tmpX1y2Z3", "[{\"id\":");
  write_file(dir / ".tmpX1y2Z3.jpg", "mine");
  auto store = HistoryStore::load(dir.path());
  EXPECT_TRUE(store.latest(Module::Image));
  // Only a name of ".tmp" plus exactly six characters counts as a leftover. The ".jpg" name is
  // longer and stays.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{".tmpX1y2Z3.jpg", "exports.json"}));
}

// Runs a recording in a child process that is killed inside the thumbnail step, after `write` has put
// its bytes at the thumbnail path: what a crash leaves between the thumbnail and the history file.
void record_killed_after(const fs::path& folder, const fs::path& export_path,
                         const std::function<void(const fs::path&)>& write) {
  // The child dies by SIGKILL inside the thumbnail callback, so no cleanup of the store runs.
  // `_exit(0)` is reached only if the kill fails, which the parent's status check would then
  // reject.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto store = HistoryStore::load(folder);
    (void)store.record(record_of(export_path, export_path),
                       [&](const fs::path& thumb) -> Result<DisplayImage> {
                         write(thumb);
                         ::raise(SIGKILL);
                         return fail(AppError::internal("not reached"));
                       });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The ASSERT macros here return only from this helper. The calling test goes on after a failure.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(HistoryLoad, ThumbnailsOfKilledRecordingsAreRemovedAtTheNextLoad) {
  TempDir dir;
  const auto folder = dir / "history";
  test::write_png(dir / "export.png", test::gradient_rgb(64, 48), {}, 64, 48);
  const auto kept =
      HistoryStore::load(folder).record_image(record_of(dir / "export.png", dir / "export.png"));
  ASSERT_TRUE(kept && kept->thumbnail);
  const std::string kept_name = kept->id + ".jpg";

  // Killed once after the whole thumbnail was written, once halfway through writing it; each run's load
  // clears what the run before it left.
  record_killed_after(folder, dir / "export.png",
                      [&](const fs::path& thumb) { (void)image_thumbnail(dir / "export.png", thumb); });
  // The first killed run leaves its full thumbnail beside the kept one.
  ASSERT_EQ(files_in(folder / "thumbs").size(), 2u);
  const std::string jpeg = read_file(folder / "thumbs" / kept_name);
  record_killed_after(folder, dir / "export.png",
                      [&](const fs::path& thumb) { write_file(thumb, jpeg.substr(0, jpeg.size() / 2)); });
  // Still two files: the second run's load removed the first orphan, and the half-written
  // thumbnail took its place.
  ASSERT_EQ(files_in(folder / "thumbs").size(), 2u);

  auto store = HistoryStore::load(folder);
  // Only the thumbnail the history names survives, byte for byte.
  EXPECT_EQ(files_in(folder / "thumbs"), std::vector<std::string>{kept_name});
  EXPECT_EQ(read_file(folder / "thumbs" / kept_name), jpeg);
  const auto list = store.list(Module::Image, std::nullopt);
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_TRUE(list.entries[0].thumbnail);

  // Without a history file no entry names any thumbnail.
  fs::remove(folder / "exports.json");
  write_file(folder / "thumbs" / "left.jpg", "jpeg");
  (void)HistoryStore::load(folder);
  // With no history file, every thumbnail is unnamed, so the kept one goes too.
  EXPECT_TRUE(files_in(folder / "thumbs").empty());
}

TEST(HistoryLoad, TheThumbnailSweepRemovesOnlyRegularFilesOfItsOwnFolder) {
  TempDir dir;
  const auto folder = dir / "history";
  fs::create_directories(folder / "thumbs" / "inner");
  fs::create_directories(dir / "elsewhere");
  write_file(HistoryStore::thumb(folder, kId1), "named");
  write_file(folder / "thumbs" / "orphan.jpg", "left by a crash");
  write_file(folder / "thumbs" / "inner" / "deeper.jpg", "inside a folder");
  write_file(folder / "notes.txt", "beside the thumbnails");
  write_file(dir / "elsewhere" / "target.jpg", "the user's");
  fs::create_symlink(dir / "elsewhere" / "target.jpg", folder / "thumbs" / "link.jpg");
  fs::create_symlink(dir / "elsewhere" / "gone.jpg", folder / "thumbs" / "dangling.jpg");
  // A dropped entry (its id is no UUID) stays in the file until the next write, so does its thumbnail.
  write_file(folder / "exports.json", Json{stored_entry(kId1, "2026-01-01T00:00:00+00:00"),
                                           stored_entry("abc", "2026-01-02T00:00:00+00:00")}
                                          .dump());
  write_file(folder / "thumbs" / "abc.jpg", "named by the file");

  (void)HistoryStore::load(folder);
  // Only "orphan.jpg" is removed. Subfolders and their contents, symlinks including dangling ones,
  // and files outside "thumbs" are left.
  EXPECT_EQ(files_in(folder / "thumbs"), (std::vector<std::string>{std::string(kId1) + ".jpg", "abc.jpg",
                                                                   "dangling.jpg", "inner", "link.jpg"}));
  EXPECT_EQ(files_in(folder / "thumbs" / "inner"), std::vector<std::string>{"deeper.jpg"});
  EXPECT_EQ(read_file(dir / "elsewhere" / "target.jpg"), "the user's");
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));

  // A "thumbs" that is a link to another folder is not followed.
  const auto linked = dir / "linked";
  fs::create_directories(linked);
  fs::create_symlink(dir / "elsewhere", linked / "thumbs");
  (void)HistoryStore::load(linked);
  EXPECT_EQ(files_in(dir / "elsewhere"), std::vector<std::string>{"target.jpg"});

  // A damaged history file is kept aside for the user, and so are the thumbnails it names.
  write_file(folder / "exports.json", "damaged");
  (void)HistoryStore::load(folder);
  // While the damaged file sits in a backup, its named thumbnail is still kept.
  EXPECT_TRUE(fs::exists(HistoryStore::thumb(folder, kId1)));
}

// A second store on the same folder (another copy of the program) loads while a recording has written
// its thumbnail but not yet the history file that names it.
TEST(HistoryLoad, TheThumbnailSweepLeavesTheThumbnailOfARecordingUnderWay) {
  TempDir dir;
  write_file(dir / "out.png", "x");
  auto store = HistoryStore::load(dir.path());
  // The nested load runs after the thumbnail is written but before the history file names it. It
  // must not remove the thumbnail of the recording in progress.
  const auto entry = store.record(record_of(dir / "out.png", dir / "in.png"), [&](const fs::path& thumb) {
    auto made = fake_thumbnail(thumb);
    (void)HistoryStore::load(dir.path());
    return made;
  });
  ASSERT_TRUE(entry && entry->thumbnail);
  EXPECT_TRUE(fs::exists(HistoryStore::thumb(dir.path(), entry->id)));
  // Once the recording is over the sweep runs again and keeps what the file names.
  (void)HistoryStore::load(dir.path());
  EXPECT_EQ(files_in(dir / "thumbs"), std::vector<std::string>{entry->id + ".jpg"});
}

// A backup is kept for the user to put back, and so are the thumbnails it names: the sweep keeps them
// at every later start. What a backup names is read leniently (it was moved aside for breaking the
// rules); when that cannot be told, nothing is removed.
TEST(HistoryLoad, TheThumbnailSweepKeepsWhatTheBackupsName) {
  const std::string named_by_history = std::string(kId1) + ".jpg";
  const std::string named_by_backup = std::string(kId2) + ".jpg";
  const std::vector<std::string> backup_named_kept = {named_by_history, named_by_backup};
  const std::vector<std::string> none_named_kept = {named_by_history};
  const std::vector<std::string> all_kept = {named_by_history, named_by_backup, "orphan.jpg"};
  const auto backup_of = [](std::string_view id) {
    Json e = stored_entry(id, "2026-01-02T00:00:00+00:00");
    // A missing "createdAt" breaks the strict rules, but backups are read leniently for the ids
    // they name.
    e.erase("createdAt");  // the reason it was moved aside
    return Json{e}.dump();
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> make;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"a backup the reading rules refused",
       [&](const fs::path& f) { write_file(f / "exports.json.bak", backup_of(kId2)); }, backup_named_kept},
      {"a numbered backup",
       [&](const fs::path& f) { write_file(f / "exports.json.bak.12", backup_of(kId2)); }, backup_named_kept},
      {"entries it cannot use beside one it names",
       [&](const fs::path& f) {
         // Entries that are not objects, or whose id is not a string, are skipped. The one usable
         // id still keeps its thumbnail.
         write_file(f / "exports.json.bak", "[1,null,{\"id\":5},{\"id\":\"" + std::string(kId2) + "\"}]");
       },
       backup_named_kept},
      {"a folder in a backup's place",
       [&](const fs::path& f) { fs::create_directory(f / "exports.json.bak"); }, none_named_kept},
      {"names that are no backups",
       [&](const fs::path& f) {
         for (const char* name : {"exports.json.bak.1", "exports.json.bak.02", "exports.json.bak.old",
                                  "exports.json.bak.2x", "exports.json.bak2", "xexports.json.bak"})
           write_file(f / name, backup_of(kId2));
       },
       none_named_kept},
      {"a backup that is not JSON",
       [&](const fs::path& f) { write_file(f / "exports.json.bak", "[{\"id\":"); }, all_kept},
      {"a backup that repeats a key in an entry",
       [&](const fs::path& f) {
         write_file(f / "exports.json.bak", "[{\"id\":\"" + std::string(kId2) + "\",\"id\":\"x\"}]");
       },
       all_kept},
      {"a backup larger than any history",
       [&](const fs::path& f) {
         std::ofstream(f / "exports.json.bak") << "[" << std::string(16 * 1024 * 1024, ' ') << "]";
       },
       all_kept},
      {"a backup linked to a drive that is not mounted",
       [&](const fs::path& f) { fs::create_symlink(f / "drive" / "exports.json", f / "exports.json.bak"); },
       all_kept},
      {"more backups than a start reads",
       [&](const fs::path& f) {
         write_file(f / "exports.json.bak", "[]");
         for (int n = 2; n <= 101; ++n) write_file(f / ("exports.json.bak." + std::to_string(n)), "[]");
       },
       all_kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "thumbs");
    write_file(history_file(dir), Json{stored_entry(kId1, "2026-01-01T00:00:00+00:00")}.dump());
    for (const auto& name : all_kept) write_file(dir / "thumbs" / name, "jpeg");
    c.make(dir.path());
    EXPECT_TRUE(HistoryStore::load(dir.path()).latest(Module::Image));
    EXPECT_EQ(files_in(dir / "thumbs"), c.kept);
  }
}

// "exports.json" as a link to a drive that is not mounted is a history that cannot be read now, not a
// missing one: nothing is deleted, the link is kept aside, and the next recording starts a new file.
TEST(HistoryLoad, AHistoryLinkedToADriveNotMountedKeepsItsThumbnails) {
  TempDir dir;
  const auto folder = dir / "history";
  const auto target = dir / "drive" / "exports.json";
  fs::create_directories(folder / "thumbs");
  write_file(HistoryStore::thumb(folder, kId1), "jpeg");
  fs::create_symlink(target, folder / "exports.json");

  auto store = HistoryStore::load(folder);
  EXPECT_FALSE(store.latest(Module::Image));
  EXPECT_TRUE(fs::exists(HistoryStore::thumb(folder, kId1)));
  // The symlink itself was moved aside, and its target is unchanged.
  EXPECT_EQ(fs::read_symlink(folder / "exports.json.bak"), target);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "exports.json")));

  write_file(dir / "out.png", "x");
  // The next recording starts a new file while the backup link stays in place.
  const auto entry = store.record(record_of(dir / "out.png", dir / "in.png"), fake_thumbnail);
  ASSERT_TRUE(entry);
  (void)HistoryStore::load(folder);
  EXPECT_TRUE(fs::exists(HistoryStore::thumb(folder, kId1)));
  EXPECT_TRUE(fs::exists(HistoryStore::thumb(folder, entry->id)));
  EXPECT_EQ(fs::read_symlink(folder / "exports.json.bak"), target);

  // With the drive back the backup is read, and what it names stays.
  fs::create_directories(target.parent_path());
  write_file(target, Json{stored_entry(kId1, "2026-01-01T00:00:00+00:00")}.dump());
  write_file(folder / "thumbs" / "orphan.jpg", "left by a crash");
  (void)HistoryStore::load(folder);
  std::vector<std::string> named = {std::string(kId1) + ".jpg", entry->id + ".jpg"};
  std::sort(named.begin(), named.end());
  EXPECT_EQ(files_in(folder / "thumbs"), named);
}

// Another copy of the program on the same data folder records an export and renames its history file
// into place just as this one loads: the file is not there when it is opened, and there a moment later.
// It is read, never moved aside as damaged.
TEST(HistoryLoad, AHistoryThatAppearsWhileItIsOpenedIsRead) {
  struct AppearsAtTheOpen : file_io::Ops {
    fs::path file;
    std::string text;
    int opens = 0;
    // The first open of the history file puts the file in place by a rename, then reports ENOENT
    // as if it had been absent. The comma expression sets errno and returns -1. Every other path
    // and later open goes to the real call.
    int open(const char* path, int flags, mode_t mode) override {
      if (path != file) return Ops::open(path, flags, mode);
      if (++opens == 1) {
        write_file(fs::path(file) += ".new", text);
        fs::rename(fs::path(file) += ".new", file);
        return errno = ENOENT, -1;
      }
      return Ops::open(path, flags, mode);
    }
  };
  TempDir dir;
  AppearsAtTheOpen ops;
  ops.file = history_file(dir);
  ops.text = Json{stored_entry(kId1, "2026-01-01T00:00:00+00:00")}.dump();
  const auto store = [&] {
    file_io::ScopedOps scope(ops);
    return HistoryStore::load(dir.path());
  }();
  // Two opens show that the loader tried again instead of treating the file as missing or damaged.
  EXPECT_EQ(ops.opens, 2);
  ASSERT_TRUE(store.latest(Module::Image));
  EXPECT_EQ(store.latest(Module::Image)->id, kId1);
  EXPECT_EQ(read_file(history_file(dir)), ops.text);
  EXPECT_FALSE(fs::exists(dir / "exports.json.bak"));
}

TEST(HistoryLoad, EntriesOfAGoodFileAreKeptWithTheirValues) {
  TempDir dir;
  Json unknown = stored_entry(kId1, "2026-01-01T00:00:00+00:00");
  unknown["comment"] = Json{{"nested", {1, 2}}};
  Json no_thumbnail = stored_entry(kId2, "2026-01-02T00:00:00+00:00", "video");
  no_thumbnail.erase("thumbnail");
  std::string text = Json{unknown, no_thumbnail}.dump();
  // The recorded options are any JSON value: a key given twice inside them is not looked at.
  text.insert(text.find("\"options\":{") + 11, "\"scale\":1,");
  write_file(history_file(dir), text);

  auto store = HistoryStore::load(dir.path());
  const auto image = store.get(kId1);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->output_width, 20u);
  EXPECT_EQ(image->size_bytes, 1234u);
  // The stored url is replaced by the thumbnail of the entry's own id.
  ASSERT_TRUE(image->thumbnail);
  EXPECT_EQ(image->thumbnail->url, HistoryStore::thumb(dir.path(), kId1).string());
  EXPECT_EQ(image->thumbnail->width, 320u);
  // Unknown keys are accepted on load but are not written back out.
  EXPECT_FALSE(image->to_json().contains("comment"));
  const auto video = store.latest(Module::Video);
  ASSERT_TRUE(video);
  EXPECT_FALSE(video->thumbnail);
  // An entry without a thumbnail serialises it as null.
  EXPECT_TRUE(video->to_json()["thumbnail"].is_null());
  EXPECT_FALSE(fs::exists(dir / "exports.json.bak"));
}

TEST(HistoryLoad, DropsEntriesWhoseIdIsNotAUuidAndSortsNewestFirstKeepingTies) {
  TempDir dir;
  // The ids cover lowercase, uppercase, braced, urn-prefixed and undashed 32-digit forms. Only
  // "abc" is dropped.
  const std::vector<Json> file = {
      stored_entry("abc", "2026-09-09T00:00:00+00:00"),
      stored_entry("AAAAAAAA-1111-2222-3333-444444444444", "2026-01-01T00:00:00+00:00"),
      stored_entry("{0b6b7a52-3e0c-4c43-9a65-4a3e1c6d2f10}", "2026-03-01T00:00:00.5+00:00"),
      stored_entry("urn:uuid:7f0e8d1c-2b3a-4958-8776-a5b4c3d2e1f0", "2026-03-01T00:00:00+00:00"),
      stored_entry("0123456789abcdef0123456789ABCDEF", "2026-03-01T00:00:00.5+00:00"),
  };
  write_file(history_file(dir), Json(file).dump());
  auto store = HistoryStore::load(dir.path());
  std::vector<std::string> ids;
  for (const auto& e : store.list(Module::Image, std::nullopt).entries) ids.push_back(e.id);
  // Equal times keep their file order; a time that is a prefix of another sorts below it.
  EXPECT_EQ(ids,
            (std::vector<std::string>{
                "{0b6b7a52-3e0c-4c43-9a65-4a3e1c6d2f10}", "0123456789abcdef0123456789ABCDEF",
                "urn:uuid:7f0e8d1c-2b3a-4958-8776-a5b4c3d2e1f0", "AAAAAAAA-1111-2222-3333-444444444444"}));
}

TEST(HistoryLoad, UuidTextForms) {
  for (std::string_view ok :
       {"0b6b7a52-3e0c-4c43-9a65-4a3e1c6d2f10", "0B6B7A523E0C4C439A654A3E1C6D2F10",
        "{0b6b7a52-3e0c-4c43-9a65-4a3e1c6d2f10}", "urn:uuid:0b6b7a52-3e0c-4c43-9a65-4a3e1c6d2f10"}) {
    EXPECT_TRUE(parses_as_uuid(ok)) << ok;
  }
  for (std::string_view bad :
       {"", "abc", "0b6b7a52-3e0c-4c43-9a65-4a3e1c6d2f1", "0b6b7a52x3e0c-4c43-9a65-4a3e1c6d2f10",
        "{0b6b7a523e0c4c439a654a3e1c6d2f10}", "0b6b7a52-3e0c-4c43-9a65-4a3e1c6d2f1g"}) {
    EXPECT_FALSE(parses_as_uuid(bad)) << bad;
  }
}

TEST(HistoryLoad, AnEarlierBackupIsNeverReplaced) {
  TempDir dir;
  write_file(dir / "exports.json.bak", "first backup");
  write_file(dir / "exports.json.bak.2", "second backup");
  write_file(history_file(dir), "{broken");
  (void)HistoryStore::load(dir.path());
  EXPECT_EQ(read_file(dir / "exports.json.bak"), "first backup");
  EXPECT_EQ(read_file(dir / "exports.json.bak.2"), "second backup");
  // ".bak" and ".bak.2" are taken, so the broken file goes to the first free name, ".bak.3".
  EXPECT_EQ(read_file(dir / "exports.json.bak.3"), "{broken");

  // A file that cannot be read at all (here a folder in its place) is moved aside as well.
  fs::create_directory(history_file(dir));
  auto store = HistoryStore::load(dir.path());
  // The folder is renamed aside to ".bak.4", leaving the history name free.
  EXPECT_TRUE(fs::is_directory(dir / "exports.json.bak.4"));
  EXPECT_FALSE(fs::exists(history_file(dir)));
  // The next recording starts a new file with one entry.
  write_file(dir / "out.png", "x");
  ASSERT_TRUE(store.record(record_of(dir / "out.png", dir / "in.png"), fake_thumbnail));
  EXPECT_EQ(Json::parse(read_file(history_file(dir))).size(), 1u);
}

TEST(HistoryRecord, WritesTheEntryByteForByte) {
  TempDir dir;
  const auto folder = dir / "data" / "history";
  write_file(dir / "photo_upscale-4x.png", std::string(777, 'x'));
  write_file(dir / "photo.png", "source");
  auto store = HistoryStore::load(folder);

  std::vector<std::string> lines;
  logging::ScopedCapture capture([&](const std::string& line) { lines.push_back(line); });
  const auto entry = store.record(record_of(dir / "photo_upscale-4x.png", dir / "photo.png"), fake_thumbnail);
  ASSERT_TRUE(entry) << entry.error();

  const std::string d = dir.path().string();
  // The file is compact JSON with keys in a fixed order. `sizeBytes` is the export's size on disk
  // (777), and the thumbnail url is the absolute thumbnail path.
  const std::string expected =
      R"([{"id":")" + entry->id +
      R"(","module":"image","feature":"upscale","options":{"feature":"upscale","scale":4},)" +
      R"("exportPath":")" + d + R"(/photo_upscale-4x.png","exportName":"photo_upscale-4x.png",)" +
      R"("originalPath":")" + d +
      R"(/photo.png","originalName":"photo.png","outputWidth":40,"outputHeight":20,)" +
      R"("format":"png","sizeBytes":777,"createdAt":")" + entry->created_at + R"(",)" +
      R"("thumbnail":{"url":")" + HistoryStore::thumb(folder, entry->id).string() +
      R"(","width":320,"height":240},"exportMissing":false,"originalMissing":false}])";
  EXPECT_EQ(read_file(folder / "exports.json"), expected);
  EXPECT_TRUE(is_uuid(entry->id));
  // The time is in UTC with either no fraction or a fraction of exactly 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(
      entry->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  // Each recording logs exactly one line, naming the module, feature, options and output size.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("export recorded module=Image feature=Upscale options=" +
                          FeatureOptions(options::Upscale{Scale::Four}).debug() + " width=40 height=20"),
            std::string::npos)
      << lines[0];
}

TEST(HistoryRecord, OptionKeysInByteOrderAndCreationTimes) {
  // Option keys are sorted by bytes, so "export" comes before "feature" and "minPause" after it.
  // Minimum pauses are strings, while scales are numbers.
  EXPECT_EQ(recorded_options(options::Vocals{VocalsExport::Music}).dump(),
            R"({"export":"music","feature":"vocals"})");
  EXPECT_EQ(recorded_options(options::Trim{TrimMinPause::Half, SilenceLevel::High}).dump(),
            R"({"feature":"trim","minPause":"0.5","silence":"high"})");
  EXPECT_EQ(recorded_options(options::Upscale{Scale::Two}).dump(), R"({"feature":"upscale","scale":2})");
  EXPECT_EQ(recorded_options(options::Deblur{Strength::Light}).dump(),
            R"({"feature":"deblur","strength":"light"})");
  EXPECT_EQ(recorded_options(options::Dereverb{}).dump(), R"({"feature":"dereverb"})");

  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 3 / 1} + hours(12) + seconds(5);
  // The fraction uses the fewest digits of 3, 6 or 9 that hold the value exactly: 120 ms gives 3
  // digits, 120001 µs gives 6, and 7 ns gives 9.
  EXPECT_EQ(created_at_text(base), "2026-03-01T12:00:05+00:00");
  EXPECT_EQ(created_at_text(base + milliseconds(120)), "2026-03-01T12:00:05.120+00:00");
  EXPECT_EQ(created_at_text(base + microseconds(120001)), "2026-03-01T12:00:05.120001+00:00");
  EXPECT_EQ(created_at_text(base + nanoseconds(7)), "2026-03-01T12:00:05.000000007+00:00");
}

TEST(HistoryRecord, TheCapDropsTheOldestEntriesAndTheirThumbnails) {
  TempDir dir;
  // 600 loaded entries stay until the next recording, which keeps the new one and the first 499.
  std::vector<Json> file;
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) {
    ids.push_back(new_uuid());
    char time[40];
    // Entry i is 599 - i seconds past the hour, so index 0 is the newest. Index 0 gets minute 9,
    // second 59.
    std::snprintf(time, sizeof time, "2025-01-01T00:%02d:%02d+00:00", (599 - i) / 60, (599 - i) % 60);
    file.push_back(stored_entry(ids.back(), time));
    fs::create_directories(dir / "thumbs");
    write_file(HistoryStore::thumb(dir.path(), ids.back()), "jpeg");
  }
  write_file(history_file(dir), Json(file).dump());
  auto store = HistoryStore::load(dir.path());
  EXPECT_EQ(store.list(Module::Image, std::nullopt).entries.size(), 600u);

  write_file(dir / "out.png", "x");
  const auto entry = store.record(record_of(dir / "out.png", dir / "in.png"), fake_thumbnail);
  ASSERT_TRUE(entry);
  const auto stored = Json::parse(read_file(history_file(dir)));
  ASSERT_EQ(stored.size(), 500u);
  EXPECT_EQ(stored[0]["id"], entry->id);
  // The new entry plus ids[0] to ids[498] make 500. The thumbnails of ids[499] to ids[599] are
  // removed with their entries.
  EXPECT_EQ(stored[499]["id"], ids[498]);
  EXPECT_EQ(store.list(Module::Image, std::nullopt).entries.size(), 500u);
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(fs::exists(HistoryStore::thumb(dir.path(), ids[i])), i < 499) << i;
  }
  EXPECT_TRUE(fs::exists(HistoryStore::thumb(dir.path(), entry->id)));
}

TEST(HistoryRecord, AFailedWriteLeavesListFileAndThumbnailsAsTheyWere) {
  TempDir dir;
  write_file(history_file(dir), Json{stored_entry(kId1, "2026-01-01T00:00:00+00:00")}.dump());
  auto store = HistoryStore::load(dir.path());
  const std::string before = read_file(history_file(dir));
  // A folder where the file should be replaced: the rename fails as a full or read-only disk would.
  fs::rename(history_file(dir), dir / "moved.json");
  // A non-empty folder in the file's place makes the final rename fail, and the failure reports
  // WriteDenied.
  fs::create_directories(history_file(dir) / "blocker");
  write_file(dir / "out.png", "x");

  const auto entry = store.record(record_of(dir / "out.png", dir / "in.png"), fake_thumbnail);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().code, ErrorCode::WriteDenied);
  const auto list = store.list(Module::Image, std::nullopt);
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].id, kId1);
  // The new entry's thumbnail was written before the failure and is removed again.
  EXPECT_TRUE(files_in(dir / "thumbs").empty());
  EXPECT_EQ(read_file(dir / "moved.json"), before);
}

TEST(HistoryRecord, AThumbnailFailureRecordsTheEntryWithoutOne) {
  TempDir dir;
  write_file(dir / "out.png", "not really a png");
  auto store = HistoryStore::load(dir.path());
  // The export cannot be decoded, so the entry is recorded without a thumbnail. "in.png" was never
  // written, so `original_missing` is true.
  const auto entry = store.record_image(record_of(dir / "out.png", dir / "in.png"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(entry->thumbnail);
  EXPECT_TRUE(entry->original_missing);
  EXPECT_TRUE(files_in(dir / "thumbs").empty());

  // It writes part of a file and then throws. The store must catch the exception, remove the
  // partial file and still record the entry.
  const auto throwing = [](const fs::path& path) -> Result<DisplayImage> {
    write_file(path, "half");
    throw std::runtime_error("decoder fault");
  };
  const auto second = store.record(record_of(dir / "out.png", dir / "in.png"), throwing);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->thumbnail);
  EXPECT_TRUE(files_in(dir / "thumbs").empty());
}

TEST(HistoryRecord, AnExportGoneBeforeItIsRecordedRecordsNothing) {
  TempDir dir;
  auto store = HistoryStore::load(dir.path());
  const auto entry = store.record(record_of(dir / "gone.png", dir / "in.png"), fake_thumbnail);
  ASSERT_FALSE(entry);
  // An export missing at record time is reported as CorruptFile, and neither a thumbnail nor a
  // file is written.
  EXPECT_EQ(entry.error().code, ErrorCode::CorruptFile);
  EXPECT_TRUE(files_in(dir / "thumbs").empty());
  EXPECT_FALSE(fs::exists(history_file(dir)));
}

TEST(HistoryList, RecomputesMissingFlagsAndThumbnailsButKeepsTheStoredEntry) {
  TempDir dir;
  write_file(dir / "out.png", "x");
  write_file(dir / "in.png", "y");
  auto store = HistoryStore::load(dir.path());
  const auto entry = store.record(record_of(dir / "out.png", dir / "in.png"), fake_thumbnail);
  ASSERT_TRUE(entry);
  auto shown = store.list(Module::Image, std::nullopt).entries.at(0);
  EXPECT_FALSE(shown.export_missing);
  EXPECT_FALSE(shown.original_missing);
  EXPECT_TRUE(shown.thumbnail);
  EXPECT_TRUE(store.list(Module::Video, std::nullopt).entries.empty());

  fs::remove(dir / "out.png");
  fs::remove(dir / "in.png");
  fs::remove(HistoryStore::thumb(dir.path(), entry->id));
  // Listing checks the disk each time: both files and the thumbnail are gone, so the shown flags
  // change.
  shown = store.list(Module::Image, std::nullopt).entries.at(0);
  EXPECT_TRUE(shown.export_missing);
  EXPECT_TRUE(shown.original_missing);
  EXPECT_FALSE(shown.thumbnail);
  // `latest` returns the entry as stored, without the recomputed flags.
  EXPECT_EQ(store.latest(Module::Image), *entry);
}

TEST(HistoryList, RunningExportOnlyForAnExportOfTheStudio) {
  TempDir dir;
  auto store = HistoryStore::load(dir.path());
  JobRunner runner;
  for (const auto& [type, module, shown] :
       std::vector<std::tuple<JobType, Module, bool>>{{JobType::Export, Module::Image, true},
                                                      {JobType::Preview, Module::Image, false},
                                                      {JobType::Export, Module::Video, false}}) {
    // The job blocks on this future, so it is still active when the list is taken, and is released
    // afterwards.
    std::promise<void> release;
    auto released = release.get_future().share();
    JobSpec job{10, Feature::Upscale, ProgressUnit::Tiles, module, type};
    auto first = runner.start(
        job, make_job_event_sink([](JobEvent) {}),
        [released](JobContext&) -> JobResult<> {
          released.wait();
          return {};
        },
        [] {});
    ASSERT_TRUE(first);
    // Only an Export job of the Image module shows as running in the image history. A preview job
    // or a video export does not.
    const auto list = store.list(Module::Image, runner.active());
    EXPECT_EQ(list.running_export.has_value(), shown);
    if (shown) {
      EXPECT_EQ(list.running_export->job_id, first->job_id);
    }
    release.set_value();
    // Waiting for idle lets the next case start its job on a free runner.
    ASSERT_TRUE(runner.wait_idle(std::chrono::seconds(10)));
  }
}

TEST(HistoryEdit, RemoveClearAndOriginal) {
  TempDir dir;
  write_file(dir / "out.png", "x");
  write_file(dir / "in.png", "y");
  auto store = HistoryStore::load(dir.path());
  const auto first = store.record(record_of(dir / "out.png", dir / "in.png"), fake_thumbnail);
  const auto second = store.record(record_of(dir / "out.png", dir / "in.png"), fake_thumbnail);
  ASSERT_TRUE(first && second);

  EXPECT_EQ(store.remove("no-such-id").error().detail, "unknown history entry");
  EXPECT_EQ(store.get("no-such-id").error().detail, "unknown history entry");
  const auto original = store.original(first->id);
  ASSERT_TRUE(original);
  EXPECT_EQ(original->first, Module::Image);
  EXPECT_EQ(original->second, dir / "in.png");

  ASSERT_EQ(store.remove(first->id), Module::Image);
  // Removing an entry deletes its thumbnail but never the exported file.
  EXPECT_FALSE(fs::exists(HistoryStore::thumb(dir.path(), first->id)));
  EXPECT_TRUE(fs::exists(dir / "out.png"));
  const auto stored = Json::parse(read_file(history_file(dir)));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], second->id);

  fs::rename(dir / "in.png", dir / "moved.png");
  // `original` checks that the file still exists, and reports a moved one as CorruptFile.
  EXPECT_EQ(store.original(second->id).error().code, ErrorCode::CorruptFile);

  fs::create_directories(dir / "thumbs" / "a folder");
  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(history_file(dir)));
  // Clearing deletes the file and the regular thumbnails, and keeps a folder under "thumbs".
  EXPECT_EQ(files_in(dir / "thumbs"), std::vector<std::string>{"a folder"});
  EXPECT_FALSE(store.latest(Module::Image));
  // Clearing without a file succeeds.
  EXPECT_TRUE(store.clear());
}

TEST(HistoryEdit, RetryOptionsAreRebuiltLeniently) {
  const auto options_of = [](std::string_view feature, Json options) {
    HistoryEntry e;
    e.feature = *parse_feature(Json(feature));
    e.options = std::move(options);
    return HistoryStore::entry_options(e);
  };
  struct Case {
    std::string_view feature;
    Json options;
    FeatureOptions expected;
  };
  // Values of the wrong type or case fall back to each feature's defaults: Two for upscale, Full
  // for deblur, One with Medium for trim, and Music for vocals. A "min_pause" key is not read, and
  // a null "minPause" counts as absent.
  const std::vector<Case> cases = {
      {"upscale", {{"scale", 4}}, options::Upscale{Scale::Four}},
      {"upscale", {{"scale", "4"}}, options::Upscale{Scale::Two}},
      {"upscale", {{"scale", 4.0}}, options::Upscale{Scale::Two}},
      {"upscale", Json::array(), options::Upscale{Scale::Two}},
      {"denoise", {{"strength", "light"}}, options::Denoise{Strength::Light}},
      {"sharpen", {{"strength", "medium"}}, options::Sharpen{Strength::Medium}},
      {"deblur", {{"strength", "LIGHT"}}, options::Deblur{Strength::Full}},
      // The entry's feature decides, not the one inside the options.
      {"deblur", {{"feature", "denoise"}, {"strength", "light"}}, options::Deblur{Strength::Light}},
      {"trim", {{"min_pause", "2"}}, options::Trim{TrimMinPause::Two, SilenceLevel::Medium}},
      {"trim",
       {{"minPause", nullptr}, {"min_pause", "2"}},
       options::Trim{TrimMinPause::One, SilenceLevel::Medium}},
      {"trim",
       {{"minPause", "0.5"}, {"silence", "low"}},
       options::Trim{TrimMinPause::Half, SilenceLevel::Low}},
      {"trim", {{"silence", "high"}}, options::Trim{TrimMinPause::One, SilenceLevel::High}},
      {"dereverb", nullptr, options::Dereverb{}},
      {"vocals", {{"export", "vocals"}}, options::Vocals{VocalsExport::Vocals}},
      {"vocals", {{"export", 1}}, options::Vocals{VocalsExport::Music}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(options_of(c.feature, c.options), c.expected) << c.feature << " " << c.options.dump();
  }
}

TEST(HistoryThumbnail, SizeRule) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  // The longer side becomes 320 and the other is scaled and rounded down, with a floor of 1. Small
  // images are enlarged: 100x50 gives 320x160. For 641x427, 427*320/641 = 213.2, which gives 213.
  for (const auto& c : std::vector<Case>{{4000, 3000, 320, 240},
                                         {100, 50, 320, 160},
                                         {1, 1000, 1, 320},
                                         {320, 320, 320, 320},
                                         {1000, 3, 320, 1},
                                         {641, 427, 320, 213}}) {
    EXPECT_EQ(thumbnail_size(c.w, c.h), std::pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
}

TEST(HistoryThumbnail, TransparencyBecomesWhiteRoundingDown) {
  std::vector<uint8_t> rgb = {0, 0, 0, 200, 100, 50, 10, 20, 30};
  const std::vector<uint8_t> alpha = {128, 0, 255};
  over_white(rgb, alpha);
  // Each value becomes (v*a + 255*(255 - a))/255, rounded down. Black at alpha 128 gives
  // 127*255/255 = 127, alpha 0 gives white, and alpha 255 leaves the pixel as it was.
  EXPECT_EQ(rgb, (std::vector<uint8_t>{127, 127, 127, 255, 255, 255, 10, 20, 30}));
}

TEST(HistoryThumbnail, AnImageExportGivesAJpegOfTheRuleSize) {
  TempDir dir;
  // Left half opaque black, right half fully transparent.
  const uint32_t w = 640, h = 200;
  std::vector<uint8_t> rgb(size_t{w} * h * 3, 0);
  std::vector<uint8_t> alpha(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) alpha[size_t{y} * w + x] = x < w / 2 ? 255 : 0;
  test::write_png(dir / "export.png", rgb, alpha, w, h);

  const auto thumb = image_thumbnail(dir / "export.png", dir / "thumb.jpg");
  ASSERT_TRUE(thumb) << thumb.error();
  // 640x200 halves to 320x100.
  EXPECT_EQ(*thumb, (DisplayImage{(dir / "thumb.jpg").string(), 320, 100}));
  const auto decoded = image::import_from_path(dir / "thumb.jpg");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->image.width, 320u);
  EXPECT_EQ(decoded->image.height, 100u);
  EXPECT_FALSE(decoded->image.alpha);
  const auto pixel = [&](uint32_t x, uint32_t y) { return decoded->image.rgb[(size_t{y} * 320 + x) * 3]; };
  // The opaque half stays black and the transparent half turns white, within 8 of each to allow
  // for JPEG loss.
  EXPECT_LT(pixel(40, 50), 8);
  EXPECT_GT(pixel(280, 50), 247);

  // An export that the image import refuses has no thumbnail.
  write_file(dir / "broken.png", "not a png");
  EXPECT_FALSE(image_thumbnail(dir / "broken.png", dir / "thumb2.jpg"));
  // A folder that cannot take the file.
  const auto denied = image_thumbnail(dir / "export.png", dir / "missing-folder" / "thumb.jpg");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::WriteDenied);
}

TEST(HistoryThumbnail, ReductionAveragesTheBlock) {
  TempDir dir;
  // 640 x 640 in 2 x 2 blocks of 0 and 200 values: every thumbnail pixel covers one block, average 100.
  const uint32_t side = 640;
  image::DecodedImage picture;
  picture.width = picture.height = side;
  picture.rgb.resize(size_t{side} * side * 3);
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x)
      for (int c = 0; c < 3; ++c) picture.rgb[(size_t{y} * side + x) * 3 + c] = ((x + y) % 2) ? 200 : 0;
  const auto thumb = save_thumbnail(std::move(picture), dir / "t.jpg");
  ASSERT_TRUE(thumb) << thumb.error();
  const auto decoded = image::import_from_path(dir / "t.jpg");
  ASSERT_TRUE(decoded);
  // Every 997th byte is sampled, with 2 allowed for JPEG loss.
  for (size_t i = 0; i < decoded->image.rgb.size(); i += 997) EXPECT_NEAR(decoded->image.rgb[i], 100, 2) << i;
}

}  // namespace
}  // namespace corvel::history

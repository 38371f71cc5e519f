#include "corvel/atomic_json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fs_faults.h"
#include "support/temp_dir.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using test::FsFaults;
using test::read_file;
using test::TempDir;
using test::write_file;

const nlohmann::ordered_json kValue = {{"b", {1, "two", nullptr}}, {"a", {{"x", true}}}};
constexpr std::string_view kBytes = R"({"b":[1,"two",null],"a":{"x":true}})";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::vector<std::string> temp_files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

TEST(AtomicJson, WritesCompactPrivateFileIntoANewFolder) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(atomic_json(target, kValue));
  EXPECT_EQ(read_file(target), kBytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(temp_files_in(target.parent_path()).empty());
}

TEST(AtomicJson, ReplacesAnExistingFileAndItsMode) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_file(target, "old contents");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_json(target, nlohmann::ordered_json::array()));
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicJson, EveryFailedStepKeepsThePreviousFile) {
  struct Case {
    const char* step;
    void (*inject)(FsFaults&);
    ErrorCode code;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"create folders", [](FsFaults& f) { f.create_folders_error = EACCES; }, ErrorCode::WriteDenied,
       std::nullopt},
      {"create temp", [](FsFaults& f) { f.open_error = EACCES; }, ErrorCode::WriteDenied, std::nullopt},
      {"set mode", [](FsFaults& f) { f.fchmod_error = EPERM; }, ErrorCode::WriteDenied, std::nullopt},
      {"write", [](FsFaults& f) { f.write_error = ENOSPC; }, ErrorCode::Internal, "storage serialization"},
      {"sync", [](FsFaults& f) { f.fsync_error = EIO; }, ErrorCode::WriteDenied, std::nullopt},
      {"rename", [](FsFaults& f) { f.rename_error = EACCES; }, ErrorCode::WriteDenied, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    const auto target = dir / "settings.json";
    const std::string previous = "{\"lastStudio\":\"video\"}";
    write_file(target, previous);
    FsFaults faults;
    c.inject(faults);
    Result<> r;
    {
      file_io::ScopedOps scope(faults);
      r = atomic_json(target, kValue);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().detail, c.detail);
    EXPECT_EQ(read_file(target), previous);
    EXPECT_TRUE(temp_files_in(dir.path()).empty());
  }
}

// The folder is synced after the rename, so that the rename itself reaches the disk; a failure to sync
// it does not undo a write that is in place.
TEST(AtomicJson, SyncsTheFolderAfterTheRename) {
  struct Recorder : FsFaults {
    std::vector<std::string> calls;
    int open(const char* path, int flags, mode_t mode) override {
      if (flags & O_DIRECTORY) calls.push_back(std::string("open folder ") + path);
      return FsFaults::open(path, flags, mode);
    }
    int rename(const char* from, const char* to) override {
      calls.push_back("rename");
      return FsFaults::rename(from, to);
    }
  } recorder;
  TempDir dir;
  const auto target = dir / "state.json";
  {
    file_io::ScopedOps scope(recorder);
    ASSERT_TRUE(atomic_json(target, kValue));
  }
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"rename", "open folder " + dir.path().string()}));
  EXPECT_EQ(read_file(target), kBytes);
}

// A write the program was killed in leaves ".tmp" and six letters or digits beside the target; the
// next start removes exactly those.
TEST(AtomicJson, LeftoverTemporaryFilesAreRemovedOthersKept) {
  TempDir dir;
  for (const char* name : {".tmpAb3dE9", ".tmp000000"}) write_file(dir / name, "{\"half");
  const std::vector<std::string> kept = {".tmpAb3dE",   ".tmpAb3dE90",   ".tmp-b3dE9",
                                         "x.tmpAb3dE9", "settings.json", ".tmpAb3dE9.bak"};
  for (const auto& name : kept) write_file(dir / name, "mine");
  fs::create_directory(dir / ".tmpFOLDER");
  remove_leftover_temps(dir.path());
  EXPECT_FALSE(fs::exists(dir / ".tmpAb3dE9"));
  EXPECT_FALSE(fs::exists(dir / ".tmp000000"));
  for (const auto& name : kept) EXPECT_EQ(read_file(dir / name), "mine") << name;
  EXPECT_TRUE(fs::is_directory(dir / ".tmpFOLDER"));
}

// On NFS a lock is a byte-range lock underneath, and an exclusive one needs a descriptor that may
// write: the sweep must still be able to take its lock there.
TEST(AtomicJson, LeftoversAreRemovedWhereAnExclusiveLockNeedsWriteAccess) {
  struct ByteRangeLocks : FsFaults {
    int flock(int fd, int operation) override {
      if ((operation & LOCK_EX) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) return errno = EBADF, -1;
      return FsFaults::flock(fd, operation);
    }
  };
  TempDir dir;
  write_file(dir / ".tmpAb3dE9", "{\"half");
  ByteRangeLocks ops;
  {
    file_io::ScopedOps scope(ops);
    remove_leftover_temps(dir.path());
  }
  EXPECT_FALSE(fs::exists(dir / ".tmpAb3dE9"));
}

// A leftover the user may not write can still be removed where the folder lets them: one of their own
// made read-only, or another user's in their folder. The open for writing is refused there, and the
// sweep locks it through a read-only descriptor instead; one a write still holds stays.
TEST(AtomicJson, LeftoversTheUserMayNotWriteAreRemovedUnlessHeld) {
  struct NoWriteAccess : FsFaults {
    int refusal = EACCES;
    int openat(int dir, const char* name, int flags, mode_t mode) override {
      if ((flags & O_ACCMODE) != O_RDONLY) return errno = refusal, -1;
      return FsFaults::openat(dir, name, flags, mode);
    }
  };
  struct Case {
    const char* name;
    mode_t mode;
    bool another_user;
    int refusal;
    bool held;
  };
  const std::vector<Case> cases = {
      {"the user's own, 0400", 0400, false, EACCES, false},
      {"the user's own, 0444", 0444, false, EACCES, false},
      {"another user's, 0644", 0644, true, EACCES, false},
      {"refused as not permitted", 0644, false, EPERM, false},
      {"the user's own, 0444, held by a write", 0444, false, EACCES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto leftover = dir / ".tmpAb3dE9";
    write_file(leftover, "{\"half");
    ASSERT_EQ(::chmod(leftover.c_str(), c.mode), 0);
    // Only root may give a file away; elsewhere the refusal alone stands for the other owner.
    if (c.another_user && ::geteuid() == 0) {
      ASSERT_EQ(::chown(leftover.c_str(), 65534, 65534), 0);
    }
    const UniqueFd writer(c.held ? ::open(leftover.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (c.held) {
      ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
    }
    NoWriteAccess ops;
    ops.refusal = c.refusal;
    {
      file_io::ScopedOps scope(ops);
      remove_leftover_temps(dir.path());
    }
    EXPECT_EQ(fs::exists(leftover), c.held);
  }
}

// Another copy of the program on the same folder starts, and sweeps it, at any moment of a write: the
// write's temporary file is not a leftover, and the write ends whole. Swept just after the file was made
// and before the write could lock it, the write goes on in a new one.
TEST(AtomicJson, ASweepDuringAWriteLeavesItsTemporaryFile) {
  enum class Step { Create, Sync, Rename };
  struct SweepingOps : FsFaults {
    Step at = Step::Create;
    fs::path folder;
    bool swept = false;
    void sweep_once(Step step) {
      if (step != at || swept) return;
      swept = true;
      remove_leftover_temps(folder);
    }
    int open(const char* path, int flags, mode_t mode) override {
      const int fd = FsFaults::open(path, flags, mode);
      if (flags & O_CREAT) sweep_once(Step::Create);
      return fd;
    }
    int fsync(int fd) override {
      sweep_once(Step::Sync);
      return FsFaults::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
      sweep_once(Step::Rename);
      return FsFaults::rename(from, to);
    }
  };
  const std::vector<std::pair<Step, const char*>> moments = {
      {Step::Create, "just made"}, {Step::Sync, "before the sync"}, {Step::Rename, "before the rename"}};
  for (const auto& [step, moment] : moments) {
    SCOPED_TRACE(moment);
    TempDir dir;
    const auto target = dir / "exports.json";
    SweepingOps ops;
    ops.at = step;
    ops.folder = dir.path();
    Result<> r;
    {
      file_io::ScopedOps scope(ops);
      r = atomic_json(target, kValue);
    }
    EXPECT_TRUE(ops.swept);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(fs::exists(target) ? read_file(target) : "(none)", kBytes);
    EXPECT_TRUE(temp_files_in(dir.path()).empty());
  }
}

TEST(AtomicJson, RealFailures) {
  TempDir dir;
  // A parent that is a file: the folder cannot be made.
  write_file(dir / "file", "x");
  const auto no_folder = atomic_json(dir / "file" / "sub" / "s.json", kValue);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code, ErrorCode::WriteDenied);
  EXPECT_EQ(no_folder.error().detail, std::nullopt);

  // A target that is a folder: the rename fails and the folder is untouched.
  fs::create_directories(dir / "taken" / "inside");
  const auto onto_folder = atomic_json(dir / "taken", kValue);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().code, ErrorCode::WriteDenied);
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(AtomicJson, TargetWithoutAParentFolder) {
  for (const fs::path& target : {fs::path(""), fs::path("/"), fs::path("settings.json")}) {
    const auto r = atomic_json(target, kValue);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_EQ(r.error().detail, std::optional<std::string>("invalid storage directory"));
  }
}

}  // namespace
}  // namespace corvel

#include "corvel/atomic_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "atomic_json_steps.h"
#include "support/temp_dir.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using detail::AtomicStep;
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
    AtomicStep step;
    ErrorCode code;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {AtomicStep::CreateFolders, ErrorCode::WriteDenied, std::nullopt},
      {AtomicStep::CreateTemp, ErrorCode::WriteDenied, std::nullopt},
      {AtomicStep::SetMode, ErrorCode::WriteDenied, std::nullopt},
      {AtomicStep::Write, ErrorCode::Internal, "storage serialization"},
      {AtomicStep::Sync, ErrorCode::WriteDenied, std::nullopt},
      {AtomicStep::Rename, ErrorCode::WriteDenied, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    TempDir dir;
    const auto target = dir / "settings.json";
    const std::string previous = "{\"lastStudio\":\"video\"}";
    write_file(target, previous);
    const auto r = detail::atomic_json_failing_at(target, kValue, c.step);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().detail, c.detail);
    EXPECT_EQ(read_file(target), previous);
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

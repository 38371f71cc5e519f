// What the web view may load from the disk: only real files inside the allowed set, however the
// request spells its path.
#include "corvel/app/asset_scope.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvel::app {
namespace {

namespace fs = std::filesystem;

TEST(AssetScope, OnlyRealPathsInsideTheAllowedSetAreServed) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "app" / "thumbs");
  fs::create_directories(root / "videos");
  test::write_file(root / "app" / "thumbs" / "a.jpg", std::string_view("jpg"));
  test::write_file(root / "app" / "secret.txt", std::string_view("no"));
  test::write_file(root / "videos" / "first.mp4", std::string_view("v1"));
  test::write_file(root / "videos" / "second.mp4", std::string_view("v2"));
  test::write_file(root / "videos" / "sibling.mp4", std::string_view("v3"));
  fs::create_symlink(root / "app" / "secret.txt", root / "app" / "thumbs" / "leak.jpg");
  fs::create_symlink(root / "app" / "thumbs" / "a.jpg", root / "videos" / "link-in.jpg");
  fs::create_directories(root / "app" / "thumbs" / "folder");

  AssetScope scope({root / "app" / "thumbs"});
  ASSERT_EQ(scope.allow_file(root / "videos" / "first.mp4"), std::nullopt);
  ASSERT_EQ(scope.allow_file(root / "videos" / "second.mp4"), std::nullopt);
  EXPECT_NE(scope.allow_file(root / "videos" / "missing.mp4"), std::nullopt);

  const std::string r = root.string();
  struct Case {
    std::string requested;
    std::optional<fs::path> served;
  };
  const std::vector<Case> cases = {
      {r + "/app/thumbs/a.jpg", root / "app/thumbs/a.jpg"},
      {r + "/videos/second.mp4", root / "videos/second.mp4"},
      // Allowing a second video keeps the first one loadable.
      {r + "/videos/first.mp4", root / "videos/first.mp4"},
      {r + "/videos/sibling.mp4", std::nullopt},
      {r + "/app/thumbs/../secret.txt", std::nullopt},
      {r + "/app/thumbs/%2e%2e/secret.txt", std::nullopt},
      {r + "/app/thumbs/%2E%2E%2Fsecret.txt", std::nullopt},
      {r + "/videos/%66irst.mp4", root / "videos/first.mp4"},
      {r + "//app//thumbs//a.jpg", root / "app/thumbs/a.jpg"},
      {r + "/app/thumbs/./../thumbs/a.jpg", root / "app/thumbs/a.jpg"},
      {r + "/app/thumbs/leak.jpg", std::nullopt},
      // A link into the allowed set is the allowed file itself.
      {r + "/videos/link-in.jpg", root / "app/thumbs/a.jpg"},
      {r + "/app/thumbs/folder", std::nullopt},
      {r + "/app/thumbs", std::nullopt},
      {"app/thumbs/a.jpg", std::nullopt},
      {r + "/app/thumbs/a.jpg%00.png", std::nullopt},
      {r + "/app/thumbs/a.jpg%", std::nullopt},
      {r + "/app/thumbs/a.jp%g", std::nullopt},
      {"/proc/self/root" + r + "/app/secret.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(scope.resolve(c.requested), c.served);
  }

  // A file allowed earlier that was replaced by a link does not widen the scope.
  fs::remove(root / "videos" / "first.mp4");
  fs::create_symlink(root / "app" / "secret.txt", root / "videos" / "first.mp4");
  EXPECT_EQ(scope.resolve(r + "/videos/first.mp4"), std::nullopt);
}

}  // namespace
}  // namespace corvel::app

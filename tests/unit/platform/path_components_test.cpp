#include "corvel/platform/path_components.h"

#include <gtest/gtest.h>

namespace corvel::platform {
namespace {

// One rule for every place that asks whether two paths name the same thing (a model archive already
// loaded, the export folder candidates, a user folder that is the home folder).
TEST(PathComponents, SpellingsOfOnePathCompareEqualAndOthersDoNot) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/home/u/Pictures", "/home/u/Pictures/", true},
      {"/home/u//Pictures", "/home/u/./Pictures", true},
      {"a//b/", "a/b", true},
      {"./a", "./a/.", true},
      {"./a", "a", false},  // a leading "." is kept
      {"/a", "a", false},
      {"/home/u/x/..", "/home/u", false},  // ".." is never undone by text
      {"/a/b", "/a/c", false},
      {"", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(path_components("/a//b/./c/").names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(path_components("/").absolute);
}

}  // namespace
}  // namespace corvel::platform

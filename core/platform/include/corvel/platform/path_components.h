// Paths compared as the file system reads them, component by component: repeated separators, a
// trailing separator and an inner "." do not make two paths different ("a//b/" is "a/b"). A ".." is
// kept as written: whether it undoes the name before it depends on links, which a comparison of text
// cannot know.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvel::platform {

struct PathComponents {
  bool absolute = false;
  // "." stays only as the very first name of a relative path.
  std::vector<std::string> names;
  bool operator==(const PathComponents&) const = default;
};

PathComponents path_components(const std::filesystem::path& path);

// The two paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace corvel::platform

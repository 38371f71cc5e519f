/*
 * Splits a path's native text on '/' and drops empty names and each non-leading ".". Equal
 * component lists therefore mean equal paths.
 */
#include "corvel/platform/path_components.h"

namespace corvel::platform {

PathComponents path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  PathComponents c;
  c.absolute = !text.empty() && text.front() == '/';
  size_t start = 0;
  // The loop runs while start <= size so the text after the last slash is read. For example,
  // "a//b/" gives the names a and b.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    if (!name.empty() && !(name == "." && (c.absolute || !c.names.empty() || start != 0)))
      c.names.push_back(std::move(name));
    start = end + 1;
  }
  return c;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

}  // namespace corvel::platform

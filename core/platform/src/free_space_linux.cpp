/*
 * Reports how many bytes an unprivileged user can still write on the volume that holds a folder.
 * When statvfs says the folder does not exist, it walks up to the nearest existing parent.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "corvel/platform/free_space.h"

namespace corvel::platform {

std::expected<uint64_t, std::error_code> free_space(const std::filesystem::path& folder) {
  std::filesystem::path probe = folder.empty() ? std::filesystem::path(".") : folder;
  while (true) {
    struct statvfs info {};
    if (::statvfs(probe.c_str(), &info) == 0) {
      const uint64_t blocks = info.f_bavail;
      const uint64_t fragment = info.f_frsize;
      // When blocks times fragment size would overflow, the result is clamped to the largest
      // uint64_t instead of wrapping. A zero fragment size gives 0.
      if (fragment != 0 && blocks > std::numeric_limits<uint64_t>::max() / fragment) {
        return std::numeric_limits<uint64_t>::max();
      }
      return blocks * fragment;
    }
    const int error = errno;
    // A folder that is still to be created lies on the volume of the parent that exists.
    std::filesystem::path parent = probe.parent_path();
    // A bare relative name such as "new" has an empty parent, so "." stands in for it. For "."
    // itself the parent stays empty, which ends the walk.
    if (parent.empty() && probe.is_relative() && probe != ".") parent = ".";
    // Any error other than ENOENT, or reaching "/" or ".", returns the errno of the last failed
    // statvfs.
    if (error != ENOENT || parent.empty() || parent == probe) {
      return std::unexpected(std::error_code(error, std::system_category()));
    }
    probe = std::move(parent);
  }
}

}  // namespace corvel::platform

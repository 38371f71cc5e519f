#include "corvel/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "corvel/file_io.h"
#include "corvel/platform/user_dirs.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::error_code> os_error(int err = errno) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}

// The names in an open folder, in the order the system lists them. Read in full before anything is
// removed, so removal cannot disturb the listing.
std::expected<std::vector<std::string>, std::error_code> list_names(int dir_fd) {
  const int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return os_error();
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return os_error(err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return os_error(err);
  return names;
}

IoResult remove_entry(int parent_fd, const std::string& name);

// Empties the folder open as `dir_fd`, entry by entry, stopping at the first failure.
IoResult remove_contents(int dir_fd) {
  auto names = list_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (auto r = remove_entry(dir_fd, name); !r) return r;
  }
  return {};
}

// Removes one entry of a folder without following a symbolic link: a folder with everything in it,
// anything else (files and links) as a single entry. An entry that is already gone is fine.
IoResult remove_entry(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? IoResult{} : os_error();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return os_error();
    return {};
  }
  // O_NOFOLLOW: a folder swapped for a link since the look-up is refused here, never entered.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return os_error();
      return {};
    }
    return os_error();
  }
  UniqueFd dir(fd);
  if (auto r = remove_contents(dir.get()); !r) return r;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_error();
  return {};
}

IoResult remove_path(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error();
  UniqueFd dir(fd);
  return remove_entry(dir.get(), path.filename().string());
}

IoResult create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);  // 0777 before the file-creation mask
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

AppPaths::AppPaths(fs::path data, fs::path cache, fs::path logs)
    : data_(std::move(data)), cache_(std::move(cache)), logs_(std::move(logs)), temp_(cache_ / "temp") {}

std::expected<AppPaths, std::string> AppPaths::from_platform() {
  auto dirs = platform::app_dirs(platform::process_env);
  if (!dirs) return std::unexpected(dirs.error());
  return AppPaths(std::move(dirs->data), std::move(dirs->cache), std::move(dirs->logs));
}

IoResult AppPaths::initialize() const {
  for (const auto* dir : {&data_, &cache_, &logs_}) {
    if (auto r = create_folders(*dir); !r) return r;
  }
  return clear_temp();
}

IoResult AppPaths::clear_temp() const {
  struct stat st {};
  if (::lstat(temp_.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error();
  } else if (!S_ISDIR(st.st_mode)) {
    // A file or a link (to a folder too) in the temp folder's place: removed as itself.
    if (auto r = remove_path(temp_); !r) return r;
  }
  if (auto r = create_folders(temp_); !r) return r;
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error();
  UniqueFd dir(fd);
  return remove_contents(dir.get());
}

fs::path AppPaths::settings() const { return data_ / "settings.json"; }

}  // namespace corvel

#include "corvel/atomic_json.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "corvel/file_io.h"
#include "temp_file.h"

namespace corvel {
namespace {

AppError write_denied() { return AppError::make(ErrorCode::WriteDenied); }

// Another copy of the program may share the folder (two copies on one data folder), and its start-up
// sweep removes the temporary files a killed write left there. A write therefore holds its temporary
// file locked (flock, which the other process sees) from just after making it until it has replaced the
// target or is deleted, and the sweep removes only a file whose lock it can take at once.

// The temporary file until it has replaced the target: deleted on every early return. `held` shares the
// written descriptor's lock and outlives it, so the lock lasts through the rename.
class PendingTemp {
 public:
  PendingTemp(CreatedTemp temp, UniqueFd held) : temp_(std::move(temp)), held_(std::move(held)) {}
  ~PendingTemp() {
    temp_.fd.close();
    if (!committed_) file_io::ops().unlink(temp_.path.c_str());
    // `held_` closes after this, releasing the lock once the file is in place or gone.
  }
  PendingTemp(const PendingTemp&) = delete;
  PendingTemp& operator=(const PendingTemp&) = delete;

  int fd() const { return temp_.fd.get(); }
  const std::filesystem::path& path() const { return temp_.path; }
  bool close() { return temp_.fd.close() == 0; }
  void commit() { committed_ = true; }

 private:
  CreatedTemp temp_;
  UniqueFd held_;
  bool committed_ = false;
};

// A new temporary file in `folder`, locked. A sweep may have taken the file between its creation and
// the lock, and removed it: then the file is no longer linked and another one is made.
std::expected<PendingTemp, std::error_code> create_held_temp(const std::filesystem::path& folder) {
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto created = create_temp_in(folder);
    if (!created) return std::unexpected(created.error());
    UniqueFd held(::fcntl(created->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!held) {
      const auto error = file_io::last_error();
      file_io::ops().unlink(created->path.c_str());
      return std::unexpected(error);
    }
    // A file system without these locks is written unlocked; the sweep cannot lock there either, so it
    // removes nothing.
    (void)file_io::lock(held.get(), LOCK_EX);
    struct stat st {};
    if (::fstat(held.get(), &st) != 0 || st.st_nlink > 0)
      return std::expected<PendingTemp, std::error_code>(std::in_place, std::move(*created), std::move(held));
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Removes one temporary file unless a write holds it. Only what was locked is removed: the name may
// have been renamed into place, and so gone, or made anew, since it was listed.
void remove_unless_held(int dir, const char* name) {
  struct stat named {};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(named.st_mode)) {
    // No write makes anything but a regular file; a folder is refused by the unlink.
    ::unlinkat(dir, name, 0);
    return;
  }
  // Opened for writing: where locks are emulated with byte-range locks (NFS), an exclusive lock needs a
  // descriptor that may write. A leftover the user may not write (one of theirs made read-only, another
  // user's in their folder) is still theirs to remove where the folder allows it: it is locked through
  // a read-only descriptor, which holds the lock wherever locks are not byte ranges. A read-only file
  // system is not retried: nothing on it can be removed.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(file_io::ops().openat(dir, name, O_RDWR | kFlags, 0));
  if (!fd && (errno == EACCES || errno == EPERM))
    fd = UniqueFd(file_io::ops().openat(dir, name, O_RDONLY | kFlags, 0));
  if (!fd || file_io::lock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  ::unlinkat(dir, name, 0);
}

}  // namespace

Result<> atomic_json(const std::filesystem::path& target, const nlohmann::ordered_json& value) {
  auto& io = file_io::ops();
  if (!target.has_filename() || !target.has_parent_path())
    return fail(AppError::internal("invalid storage directory"));
  const auto folder = target.parent_path();

  // New folders 0777 before the file-creation mask.
  if (io.create_folders(folder.c_str()) != 0) return fail(write_denied());

  auto created = create_held_temp(folder);
  if (!created) return fail(write_denied());
  PendingTemp& temp = *created;

  if (io.fchmod(temp.fd(), 0600) != 0) return fail(write_denied());
  if (file_io::write_all(temp.fd(), dump_json(value)))
    return fail(AppError::internal("storage serialization"));
  if (io.fsync(temp.fd()) != 0 || !temp.close()) return fail(write_denied());
  if (io.rename(temp.path().c_str(), target.c_str()) != 0) return fail(write_denied());
  temp.commit();
  // The rename lives in the folder: without this it may be lost on power failure. The new file is in
  // place either way, so a failure here is not the write's failure.
  file_io::sync_folder(folder);
  return {};
}

void remove_leftover_temps(const std::filesystem::path& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  // Names are gathered first so that removing cannot disturb the listing.
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_temp_name(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  for (const auto& name : leftovers) remove_unless_held(::dirfd(dir.get()), name.c_str());
}

}  // namespace corvel

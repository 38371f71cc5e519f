#include "corvel/atomic_json.h"

#include <dirent.h>
#include <unistd.h>

#include <memory>

#include "corvel/file_io.h"
#include "temp_file.h"

namespace corvel {
namespace {

AppError write_denied() { return AppError::make(ErrorCode::WriteDenied); }

// The temporary file until it has replaced the target: deleted on every early return.
class PendingTemp {
 public:
  explicit PendingTemp(CreatedTemp temp) : temp_(std::move(temp)) {}
  ~PendingTemp() {
    temp_.fd.close();
    if (!committed_) file_io::ops().unlink(temp_.path.c_str());
  }
  PendingTemp(const PendingTemp&) = delete;
  PendingTemp& operator=(const PendingTemp&) = delete;

  int fd() const { return temp_.fd.get(); }
  const std::filesystem::path& path() const { return temp_.path; }
  bool close() { return temp_.fd.close() == 0; }
  void commit() { committed_ = true; }

 private:
  CreatedTemp temp_;
  bool committed_ = false;
};

}  // namespace

Result<> atomic_json(const std::filesystem::path& target, const nlohmann::ordered_json& value) {
  auto& io = file_io::ops();
  if (!target.has_filename() || !target.has_parent_path())
    return fail(AppError::internal("invalid storage directory"));
  const auto folder = target.parent_path();

  // New folders 0777 before the file-creation mask.
  if (io.create_folders(folder.c_str()) != 0) return fail(write_denied());

  auto created = create_temp_in(folder);
  if (!created) return fail(write_denied());
  PendingTemp temp(std::move(*created));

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
  for (const auto& name : leftovers) ::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
}

}  // namespace corvel

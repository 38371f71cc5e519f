#include "corvel/atomic_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "atomic_json_steps.h"
#include "temp_file.h"

namespace corvel {
namespace detail {
namespace {

AppError write_denied() { return AppError::make(ErrorCode::WriteDenied); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The temporary file until it has replaced the target: deleted on every early return.
class PendingTemp {
 public:
  explicit PendingTemp(CreatedTemp temp) : temp_(std::move(temp)) {}
  ~PendingTemp() {
    close();
    if (!committed_) ::unlink(temp_.path.c_str());
  }
  PendingTemp(const PendingTemp&) = delete;
  PendingTemp& operator=(const PendingTemp&) = delete;

  int fd() const { return temp_.fd; }
  const std::filesystem::path& path() const { return temp_.path; }
  bool close() {
    if (temp_.fd < 0) return true;
    const int fd = std::exchange(temp_.fd, -1);
    return ::close(fd) == 0;
  }
  void commit() { committed_ = true; }

 private:
  CreatedTemp temp_;
  bool committed_ = false;
};

}  // namespace

Result<> atomic_json_failing_at(const std::filesystem::path& target, const nlohmann::ordered_json& value,
                                std::optional<AtomicStep> fail_at) {
  const auto fails = [&fail_at](AtomicStep step) { return fail_at == step; };
  if (!target.has_filename() || !target.has_parent_path())
    return fail(AppError::internal("invalid storage directory"));
  const auto folder = target.parent_path();

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // new folders 0777 before the file-creation mask
  if (ec || fails(AtomicStep::CreateFolders)) return fail(write_denied());

  if (fails(AtomicStep::CreateTemp)) return fail(write_denied());
  auto created = create_temp_in(folder);
  if (!created) return fail(write_denied());
  PendingTemp temp(std::move(*created));

  if (fails(AtomicStep::SetMode) || ::fchmod(temp.fd(), 0600) != 0) return fail(write_denied());
  if (fails(AtomicStep::Write) || !write_all(temp.fd(), dump_json(value))) {
    return fail(AppError::internal("storage serialization"));
  }
  if (fails(AtomicStep::Sync) || ::fsync(temp.fd()) != 0 || !temp.close()) return fail(write_denied());
  if (fails(AtomicStep::Rename) || std::rename(temp.path().c_str(), target.c_str()) != 0) {
    return fail(write_denied());
  }
  temp.commit();
  return {};
}

}  // namespace detail

Result<> atomic_json(const std::filesystem::path& target, const nlohmann::ordered_json& value) {
  return detail::atomic_json_failing_at(target, value, std::nullopt);
}

}  // namespace corvel

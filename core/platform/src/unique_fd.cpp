/*
 * Closes the owned descriptor on reassignment or destruction.
 */
#include "corvel/platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace corvel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it keeps.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // The descriptor is set to -1 before closing, so it is given up even when close fails.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace corvel::platform

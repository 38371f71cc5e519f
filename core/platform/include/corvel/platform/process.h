// Child processes on Linux: started without a shell, with their three standard streams piped and
// nothing else inherited, and killed when the program ends. A macOS port replaces this file's
// implementation only.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvel/platform/unique_fd.h"

namespace corvel::platform {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = 0;    // meaningful when signal is 0
  int signal = 0;  // non-zero when the child was killed by a signal
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// The parent's ends of a child's standard streams (close-on-exec, so no other child inherits them).
struct ChildPipes {
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

// A started child. It remembers when it has been reaped, so a later kill can never reach another
// process that reuses the id. Not thread-safe: the owner serialises every call.
class Child {
 public:
  // Starts `program` (an absolute path, run as is: no shell, no search of PATH) with `args` as its
  // arguments after the program name. The child gets only its three pipes (every other descriptor
  // is closed), default handling of every signal, and a kill signal when the thread that started
  // it ends (so a child never outlives the program). Its environment is the program's, with each
  // "NAME=value" of `environment` in place of the program's own NAME. The error is the operating
  // system's.
  static std::expected<Child, std::error_code> spawn(const std::string& program,
                                                     const std::vector<std::string>& args, ChildPipes& pipes,
                                                     std::span<const std::string_view> environment = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Does not wait: the owner reaps the child (try_wait or wait) before dropping it.
  ~Child() = default;

  // Without blocking: the exit status once the child has ended (remembered after the first time),
  // nothing while it runs, or the error of the query.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child has ended and reaps it.
  std::expected<ExitStatus, std::error_code> wait();
  // Sends the kill signal unless the child was already reaped; failures are ignored.
  void kill();

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Makes a write to a pipe whose reader has gone an error (EPIPE) instead of a signal that ends the
// program. Idempotent; `Child::spawn` calls it, so every program that starts children has it.
void ignore_sigpipe();

}  // namespace corvel::platform

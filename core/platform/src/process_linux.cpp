#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "corvel/platform/process.h"

extern char** environ;

namespace corvel::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A pipe whose ends are both close-on-exec.
std::expected<std::array<UniqueFd, 2>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child moves its four descriptors onto 0 to 3; none of the sources may already sit there, or
// one move would overwrite another source before it is moved.
std::error_code move_above_three(UniqueFd& fd) {
  if (fd.get() > 3) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 4);
  if (moved < 0) return last_error();
  fd = UniqueFd(moved);
  return {};
}

ExitStatus decode(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
  return ExitStatus{WIFEXITED(status) ? WEXITSTATUS(status) : 0, 0};
}

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The program's environment with `changes` ("NAME=value") in place of the variables they name; the
// pointers refer to `environ` and to `storage`.
std::vector<char*> child_environment(std::span<const std::string_view> changes,
                                     std::vector<std::string>& storage) {
  storage.assign(changes.begin(), changes.end());
  std::vector<char*> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    const auto name = variable_name(*entry);
    const bool replaced = std::any_of(changes.begin(), changes.end(),
                                      [&](std::string_view change) { return variable_name(change) == name; });
    if (!replaced) envp.push_back(*entry);
  }
  for (auto& change : storage) envp.push_back(change.data());
  envp.push_back(nullptr);
  return envp;
}

// Everything the child needs, prepared before it starts: it must not allocate.
struct ExecPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int in, out, err, report;
  pid_t parent;
  int max_fd;
};

[[noreturn]] void report_errno_and_exit(int fd) {
  const int e = errno;
  [[maybe_unused]] const ssize_t n = ::write(fd, &e, sizeof e);
  ::_exit(127);
}

// Runs in the child between vfork and exec, sharing the parent's memory: only system calls, no
// allocation, no locks. Reports a failure as an error number on descriptor 3.
[[noreturn]] void child_exec(const ExecPlan& plan) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);  // the library's own signals refuse; that is fine
  }
  if (::dup3(plan.report, 3, O_CLOEXEC) < 0) ::_exit(127);
  if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0) report_errno_and_exit(3);
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < plan.max_fd; ++fd) ::close(fd);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_errno_and_exit(3);
  // The parent may have ended before the death signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  report_errno_and_exit(3);
}

// Starts the child with every signal blocked, so no handler of ours runs in it while it shares our
// memory; the child's pid, or -1 with errno set.
pid_t start_child(const ExecPlan& plan) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) child_exec(plan);
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return pid;
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

std::expected<Child, std::error_code> Child::spawn(const std::string& program,
                                                   const std::vector<std::string>& args, ChildPipes& pipes,
                                                   std::span<const std::string_view> environment) {
  ignore_sigpipe();
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  for (UniqueFd* fd : {&(*in)[0], &(*out)[1], &(*err)[1], &(*report)[1]}) {
    if (auto e = move_above_three(*fd)) return std::unexpected(e);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> changed;
  const auto envp = child_environment(environment, changed);
  rlimit files{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                         : 1 << 16;
  const ExecPlan plan{program.c_str(), argv.data(),        envp.data(), (*in)[0].get(), (*out)[1].get(),
                      (*err)[1].get(), (*report)[1].get(), ::getpid(),  max_fd};
  const pid_t pid = start_child(plan);
  if (pid < 0) return std::unexpected(last_error());

  (*report)[1].close();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read((*report)[0].get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  Child child(pid);
  if (got > 0) {
    (void)child.wait();
    return std::unexpected(std::error_code(child_errno, std::system_category()));
  }
  pipes.stdin_write = std::move((*in)[1]);
  pipes.stdout_read = std::move((*out)[0]);
  pipes.stderr_read = std::move((*err)[0]);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  status_ = std::exchange(other.status_, std::nullopt);
  return *this;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::nullopt;
  status_ = decode(status);
  return status_;
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  status_ = decode(status);
  return *status_;
}

void Child::kill() {
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace corvel::platform

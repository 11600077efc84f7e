#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shell/detached_process.hpp"

namespace tavrin {
namespace {

// How long the detached process waits for this one to end before it starts
// the program again all the same.
constexpr int kEndWaitMs = 60'000;

// An argument vector built before fork: the child may only make
// async-signal-safe calls in a threaded process.
class Argv {
 public:
  Argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
    strings_.push_back(program.string());
    strings_.insert(strings_.end(), args.begin(), args.end());
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return const_cast<char* const*>(pointers_.data()); }
  const char* program() const { return pointers_[0]; }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Closes every descriptor from 3 up but the two kept ones (-1: none).
void close_all_but(int a, int b) {
  if (a > b) std::swap(a, b);
  unsigned int from = 3;
  for (const int keep : {a, b}) {
    if (keep < static_cast<int>(from)) continue;
    if (keep > static_cast<int>(from)) close_range(from, static_cast<unsigned int>(keep) - 1, 0);
    from = static_cast<unsigned int>(keep) + 1;
  }
  close_range(from, ~0U, 0);
}

// `then` null: the program alone.
std::expected<void, std::string> start(const Argv& first, const Argv* then) {
  // A pipe closed on exec tells the parent whether exec worked.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  // Readable once this process has ended: the program started again must not
  // meet this instance still running and hand itself over to it.
  const int self = then != nullptr ? static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)) : -1;

  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(status_pipe[0]);
    close(status_pipe[1]);
    if (self >= 0) close(self);
    return std::unexpected(fmt::format("fork: {}", std::strerror(error)));
  }
  if (child == 0) {
    close(status_pipe[0]);
    // The program starts with the signal state of a fresh process, not with
    // what this one blocked or ignored (GIO ignores SIGPIPE, for one).
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    if (then == nullptr) {
      execvp(first.program(), first.get());
      const int error = errno;
      (void)!write(status_pipe[1], &error, sizeof error);
      _exit(127);
    }
    // The detached process waits for the program, so it must not hold the
    // single-instance lock or any other file of this process meanwhile.
    close_all_but(status_pipe[1], self);
    const pid_t program = fork();
    if (program == 0) {
      execvp(first.program(), first.get());
      const int error = errno;
      (void)!write(status_pipe[1], &error, sizeof error);
      _exit(127);
    }
    close(status_pipe[1]);
    if (program < 0) _exit(1);
    int status = 0;
    while (waitpid(program, &status, 0) < 0) {
      if (errno != EINTR) _exit(1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(1);
    if (self >= 0) {
      pollfd ended{self, POLLIN, 0};
      while (poll(&ended, 1, kEndWaitMs) < 0 && errno == EINTR) {
      }
      close(self);
    }
    execvp(then->program(), then->get());
    _exit(127);
  }
  close(status_pipe[1]);
  if (self >= 0) close(self);
  int child_status = 0;
  while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(status_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error))
    return std::unexpected(fmt::format("cannot start {}: {}", first.program(), std::strerror(exec_error)));
  if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0)
    return std::unexpected(fmt::format("cannot start {}", first.program()));
  return {};
}

}  // namespace

std::expected<void, std::string> start_detached_process(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args) {
  return start(Argv(program, args), nullptr);
}

std::expected<void, std::string> start_detached_then(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& then_program,
                                                     const std::vector<std::string>& then_args) {
  const Argv then(then_program, then_args);
  return start(Argv(program, args), &then);
}

}  // namespace tavrin

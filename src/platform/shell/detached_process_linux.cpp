#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <string_view>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// This process's environment with the entries of `set` ("NAME=value") put
// over it, built before fork like the argument vectors.
class Envp {
 public:
  explicit Envp(const std::vector<std::string>& set) {
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view name = name_of(*entry);
      if (std::none_of(set.begin(), set.end(), [&](const std::string& s) { return name_of(s) == name; }))
        strings_.emplace_back(*entry);
    }
    strings_.insert(strings_.end(), set.begin(), set.end());
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return const_cast<char* const*>(pointers_.data()); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

void write_error(int fd, int error) { (void)!write(fd, &error, sizeof error); }

// The errno a failed exec wrote to the pipe; 0 once exec closed it.
int read_error(int fd) {
  int error = 0;
  ssize_t got;
  do {
    got = read(fd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

struct Then {
  const Argv& argv;
  const Envp& envp;
};

// `then` null: the program alone.
std::expected<void, std::string> start(const Argv& first, const Then* then) {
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
      write_error(status_pipe[1], errno);
      _exit(127);
    }
    // The detached process waits for the program, so it must not hold the
    // single-instance lock or any other file of this process meanwhile.
    close_all_but(status_pipe[1], self);
    // Tells this detached process, too, whether the program started.
    int started_pipe[2];
    if (pipe2(started_pipe, O_CLOEXEC) != 0) {
      write_error(status_pipe[1], errno);
      _exit(1);
    }
    const pid_t program = fork();
    if (program == 0) {
      close(started_pipe[0]);
      execvp(first.program(), first.get());
      const int error = errno;
      write_error(status_pipe[1], error);
      write_error(started_pipe[1], error);
      _exit(127);
    }
    if (program < 0) {
      write_error(status_pipe[1], errno);
      _exit(1);
    }
    close(status_pipe[1]);
    close(started_pipe[1]);
    // A program that never started has nothing to come back from: the
    // starting process goes on and nothing more runs.
    if (read_error(started_pipe[0]) != 0) _exit(1);
    close(started_pipe[0]);
    // Whatever its answer (success, a failure, a declined prompt), the program
    // to come back to is started.
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    if (self >= 0) {
      pollfd ended{self, POLLIN, 0};
      while (poll(&ended, 1, kEndWaitMs) < 0 && errno == EINTR) {
      }
      close(self);
    }
    execvpe(then->argv.program(), then->argv.get(), then->envp.get());
    _exit(127);
  }
  close(status_pipe[1]);
  if (self >= 0) close(self);
  int child_status = 0;
  while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  const int exec_error = read_error(status_pipe[0]);
  close(status_pipe[0]);
  if (exec_error != 0)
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
                                                     const std::vector<std::string>& then_args,
                                                     const std::vector<std::string>& then_env) {
  const Argv argv(then_program, then_args);
  const Envp envp(then_env);
  const Then then{argv, envp};
  return start(Argv(program, args), &then);
}

}  // namespace tavrin

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shell/detached_process.hpp"

namespace tavrin {

std::expected<void, std::string> start_detached_process(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args) {
  // Everything exec needs is prepared before fork: the child may only make
  // async-signal-safe calls in a threaded process.
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A pipe closed on exec tells the parent whether exec worked.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));

  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(status_pipe[0]);
    close(status_pipe[1]);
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
    execvp(argv[0], argv.data());
    const int error = errno;
    (void)!write(status_pipe[1], &error, sizeof error);
    _exit(127);
  }
  close(status_pipe[1]);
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
    return std::unexpected(fmt::format("cannot start {}: {}", program.string(), std::strerror(exec_error)));
  if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0)
    return std::unexpected(fmt::format("cannot start {}", program.string()));
  return {};
}

}  // namespace tavrin

/*
 * The first end signal becomes one byte in a pipe, so an event loop can wait on watch_fd as on
 * other descriptors.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/shell/session_end.hpp"

namespace tavrin::session_end {

namespace {

int fds[2] = {-1, -1};
std::atomic<bool> asked{false};

void on_signal(int) {
  // write may change errno under the code the signal interrupted.
  const int saved = errno;
  // Only the first one wakes the watcher; the descriptor stays readable.
  if (!asked.exchange(true)) {
    const char byte = 1;
    (void)!write(fds[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

void catch_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pipe comes before the handlers that write to it; if it fails, none are installed and
    // watch_fd stays -1.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction previous{};
      if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN && signal != SIGTERM) continue;
      struct sigaction action{};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(signal, &action, nullptr);
    }
  });
}

int watch_fd() { return fds[0]; }

}  // namespace tavrin::session_end

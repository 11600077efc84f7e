#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/shell/instance_guard.hpp"

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryStep = 50ms;

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Waits until fd is readable; false on time-out or error. A negative fd is
// never readable (poll passes it over): the wait is a plain pause.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Waits until fd has something to read (or is closed), or stop_fd becomes
// readable, however long that takes; false: stopped.
bool wait_answer(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // the read that follows tells
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The working folder, then each argument, each ended by a NUL: neither can hold
// one, and any bytes travel as they are (an argument need not be UTF-8).
std::string hand_over_message(const SecondStart& start) {
  std::string message = start.cwd;
  message += '\0';
  for (const auto& arg : start.args) {
    message += arg;
    message += '\0';
  }
  return message;
}

std::optional<SecondStart> parse_hand_over(std::string_view message) {
  if (message.empty() || message.back() != '\0') return std::nullopt;
  SecondStart start;
  bool first = true;
  while (!message.empty()) {
    const auto end = message.find('\0');
    std::string field(message.substr(0, end));
    if (first) start.cwd = std::move(field); else start.args.push_back(std::move(field));
    first = false;
    message.remove_prefix(end + 1);
  }
  return start;
}

enum class HandOver { taken, left, unreachable, stopped };

// One attempt to hand the message to the instance listening at address. Once
// the message is sent, the answer is awaited however long it takes: the
// instance holds the connection until it answers, or leaves the start (it is
// on its way out), or ends.
HandOver hand_over(const sockaddr_un& address, std::string_view message, int stop_fd, std::string& error) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket");
    return HandOver::unreachable;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno_text("cannot reach the running instance");
    close(fd);
    return HandOver::unreachable;
  }
  const bool sent = write_all(fd, message) && shutdown(fd, SHUT_WR) == 0;
  char ack = 0;
  ssize_t got = -1;
  if (sent) {
    if (!wait_answer(fd, stop_fd)) {
      close(fd);
      return HandOver::stopped;
    }
    do {
      got = recv(fd, &ack, 1, 0);
    } while (got < 0 && errno == EINTR);
  }
  close(fd);
  if (got == 1) return HandOver::taken;
  error = "the running instance did not take the hand-over";
  return HandOver::left;
}

// Whether the open lock file is still the one at its path: an instance removes
// its lock file as it ends, and a start that locked the removed one must not
// count as the instance.
bool is_current(int fd, const std::filesystem::path& path) {
  struct stat open_file{}, at_path{};
  return fstat(fd, &open_file) == 0 && stat(path.c_str(), &at_path) == 0 && open_file.st_dev == at_path.st_dev &&
         open_file.st_ino == at_path.st_ino;
}

bool socket_fits(const std::filesystem::path& folder, const std::string& stem) {
  sockaddr_un address;
  return fill_address(folder / (stem + ".sock"), address);
}

// Makes the folder (its last part only, mode 0700) unless it exists, then
// checks that it is a folder of this user alone. The error names the folder.
std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  const std::string name = folder.string();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(name));
  struct stat info{};
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected(errno_text(name));
  if (S_ISLNK(info.st_mode)) return std::unexpected(fmt::format("{} is a link", name));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a folder", name));
  if (info.st_uid != getuid()) return std::unexpected(fmt::format("{} belongs to another user (uid {})", name, info.st_uid));
  if ((info.st_mode & 022) != 0)
    return std::unexpected(fmt::format("{} is writable by others (mode {:o})", name, info.st_mode & 0777));
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_guard_folder(const std::string& stem) {
  const auto too_long = [&](const std::filesystem::path& folder) {
    return fmt::format("{}: path too long for a socket", (folder / (stem + ".sock")).string());
  };
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::error_code error;
    if (std::filesystem::is_directory(runtime, error) && socket_fits(runtime, stem)) return std::filesystem::path(runtime);
  }
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  const auto shared = temp / fmt::format("{}-{}", stem, getuid());
  std::expected<void, std::string> made = std::unexpected(too_long(shared));
  if (socket_fits(shared, stem)) {
    made = private_folder(shared);
    if (made) return shared;
  }

  // The user's cache folder: nobody else can make a name there.
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return std::unexpected(fmt::format("{}, and there is no home folder to use instead", made.error()));
  }
  const auto own = cache / stem;
  if (!socket_fits(own, stem)) return std::unexpected(fmt::format("{}, and {}", made.error(), too_long(own)));
  std::filesystem::create_directories(cache, error);
  if (auto in_home = private_folder(own); !in_home)
    return std::unexpected(fmt::format("{}, and {}", made.error(), in_home.error()));
  const std::string line = fmt::format("Instance lock folder refused: {}; using {}", made.error(), own.string());
  std::fprintf(stderr, "%s\n", line.c_str());
  return own;
}

InstanceGuard::InstanceGuard(std::filesystem::path folder, std::string stem, std::chrono::milliseconds patience)
    : folder_(std::move(folder)), stem_(std::move(stem)), patience_(patience) {}

InstanceGuard::~InstanceGuard() {
  if (listener_.joinable()) {
    const char byte = 0;
    (void)!write(wake_fds_[1], &byte, 1);
    listener_.join();
  }
  // The socket goes while the lock is still held: the next instance binds its own.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path().c_str());
  }
  for (int fd : wake_fds_)
    if (fd >= 0) close(fd);
  if (lock_fd_ >= 0) {
    if (locked_) unlink(lock_path().c_str());
    close(lock_fd_);
  }
}

void InstanceGuard::refuse_later_starts() {
  std::lock_guard lock(mutex_);
  refusing_ = true;
}

void InstanceGuard::take_later_starts() {
  std::lock_guard lock(mutex_);
  refusing_ = false;
}

std::filesystem::path InstanceGuard::lock_path() const { return folder_ / (stem_ + ".lock"); }
std::filesystem::path InstanceGuard::socket_path() const { return folder_ / (stem_ + ".sock"); }

std::expected<InstanceGuard::Outcome, std::string> InstanceGuard::start(const SecondStart& start,
                                                                        Callback on_second_start, int stop_fd) {
  sockaddr_un address;
  if (!fill_address(socket_path(), address))
    return std::unexpected(fmt::format("{}: path too long for a socket", socket_path().string()));

  const std::string message = hand_over_message(start);
  const auto drop_lock_file = [this] {
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
  };
  // The holder may be starting (not listening yet) or ending (its lock about to
  // be freed): try the lock and the hand-over in turn until one succeeds.
  auto deadline = std::chrono::steady_clock::now() + patience_;
  std::string error;
  for (;;) {
    if (wait_readable(stop_fd, std::chrono::milliseconds(0))) return drop_lock_file(), Outcome::stopped;
    if (lock_fd_ < 0) {
      lock_fd_ = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock_fd_ < 0) return std::unexpected(errno_text(lock_path().string()));
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      if (is_current(lock_fd_, lock_path())) {
        locked_ = true;
        return become_first(address, std::move(on_second_start));
      }
      // The lock file of an instance that has just ended: the next try opens the one at the path.
      drop_lock_file();
      error = fmt::format("{}: replaced while it was locked", lock_path().string());
    } else if (errno != EWOULDBLOCK) {
      return std::unexpected(errno_text(lock_path().string()));
    } else {
      const auto asked = std::chrono::steady_clock::now();
      const HandOver outcome = hand_over(address, message, stop_fd, error);
      if (outcome == HandOver::taken) return drop_lock_file(), Outcome::handed_over;
      if (outcome == HandOver::stopped) return drop_lock_file(), Outcome::stopped;
      // The instance was reached: the wait for its answer was no time spent
      // trying to reach it, and the lock is tried again below in any case.
      if (outcome == HandOver::left) deadline += std::chrono::steady_clock::now() - asked;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      drop_lock_file();
      return std::unexpected(error);
    }
    if (wait_readable(stop_fd, kRetryStep)) return drop_lock_file(), Outcome::stopped;
  }
}

std::expected<InstanceGuard::Outcome, std::string> InstanceGuard::become_first(const sockaddr_un& address,
                                                                               Callback on_second_start) {
  // A socket left by a crashed instance is stale.
  unlink(socket_path().c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(errno_text("socket"));
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 8) != 0)
    return std::unexpected(errno_text(socket_path().string()));
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  callback_ = std::move(on_second_start);
  listener_ = std::thread([this] { listen_loop(); });
  return Outcome::first;
}

void InstanceGuard::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A peer that stalls is dropped; one process's hand-over is small.
    std::string message;
    char buffer[4096];
    bool complete = false;
    while (wait_readable(fd, std::chrono::milliseconds(2000))) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      message.append(buffer, static_cast<std::size_t>(n));
      if (message.size() > (1u << 20)) break;
    }
    std::optional<SecondStart> second = complete ? parse_hand_over(message) : std::nullopt;
    if (second) {
      // Decided and answered in one step, so that no start is taken over once
      // an end has begun.
      std::lock_guard lock(mutex_);
      if (!refusing_ && callback_ && callback_(std::move(*second))) write_all(fd, "1");
    }
    close(fd);
  }
}

}  // namespace tavrin

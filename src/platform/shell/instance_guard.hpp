#pragma once
// One running instance per user log-on. Linux: a lock file (flock) in
// $XDG_RUNTIME_DIR, else in a per-user folder under the temporary folder,
// named from the application identifier, and a Unix socket beside it over
// which a second process hands its arguments and working folder to the first.
#include <atomic>
#include <sys/un.h>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin {

struct SecondStart {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// The answer to one later start. `accept` tells that start that this instance
// acts on it, and the start ends. Dropped unaccepted (an instance on its way
// out), the start tries again and becomes the instance once this one is gone.
class HandOverReply {
 public:
  explicit HandOverReply(int fd) : fd_(fd) {}
  HandOverReply(HandOverReply&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HandOverReply& operator=(HandOverReply&&) = delete;
  ~HandOverReply();
  void accept();

 private:
  int fd_ = -1;
};

class InstanceGuard {
 public:
  enum class Outcome {
    first,        // this process holds the lock and listens for later starts
    handed_over,  // a running instance has taken this start over
  };
  // Called on the guard's listener thread for every later start.
  using Callback = std::function<void(SecondStart, HandOverReply)>;

  // folder: where the lock and the socket live; stem: their name (the identifier).
  InstanceGuard(std::filesystem::path folder, std::string stem);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Takes the lock and starts listening, or hands `start` to the running instance.
  std::expected<Outcome, std::string> start(const SecondStart& start, Callback on_second_start);

  std::filesystem::path lock_path() const;
  std::filesystem::path socket_path() const;

 private:
  std::expected<Outcome, std::string> become_first(const sockaddr_un& address, Callback on_second_start);
  void listen_loop();

  std::filesystem::path folder_;
  std::string stem_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  Callback callback_;
  std::thread listener_;
};

// Where the lock and the socket live: $XDG_RUNTIME_DIR when set and a folder;
// else <temporary folder>/<stem>-<uid>, made private to the user. Anybody can
// make that name first under a shared temporary folder, so a folder there that
// is not the user's own (another owner, a link, not a folder, writable by
// others) is refused with a line on standard error, and <cache folder>/<stem>
// in the user's home (private too) takes its place: every start of the user
// comes to the same answer. An error only when neither can be had.
std::expected<std::filesystem::path, std::string> instance_guard_folder(const std::string& stem);

}  // namespace tavrin

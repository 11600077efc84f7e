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
#include <vector>

namespace tavrin {

struct SecondStart {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

class InstanceGuard {
 public:
  enum class Outcome {
    first,        // this process holds the lock and listens for later starts
    handed_over,  // another instance runs and has been handed this start
  };
  // Called on the guard's listener thread for every later start.
  using Callback = std::function<void(SecondStart)>;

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

// $XDG_RUNTIME_DIR when set and a folder, else <temporary folder>/<stem>-<uid>
// (created private to the user).
std::expected<std::filesystem::path, std::string> instance_guard_folder(const std::string& stem);

}  // namespace tavrin

#pragma once
// One running instance per user log-on. Linux: a lock file (flock) in
// $XDG_RUNTIME_DIR, else in a per-user folder under the temporary folder,
// named from the application identifier, and a Unix socket beside it over
// which a second process hands its arguments and working folder to the first.
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

class InstanceGuard {
 public:
  enum class Outcome {
    first,        // this process holds the lock and listens for later starts
    handed_over,  // a running instance has taken this start over
    stopped,      // stop_fd became readable while the start waited: neither
  };
  // Called on the guard's listener thread for every later start that the
  // instance receives. true: taken over, and the start is told so at once and
  // ends, however long the instance then takes to act on it; false: left
  // unanswered, so the start tries again and becomes the instance once this
  // one is gone.
  using Callback = std::function<bool(SecondStart)>;

  // How long a later start keeps trying to reach an instance that is starting
  // or ending (not listening, or holding the lock while it leaves). The time
  // spent waiting for an instance's answer does not count: a start whose
  // instance is gone then becomes the instance, however long it waited.
  static constexpr std::chrono::milliseconds kPatience{10'000};

  // folder: where the lock and the socket live; stem: their name (the identifier).
  InstanceGuard(std::filesystem::path folder, std::string stem, std::chrono::milliseconds patience = kPatience);
  // Stops listening, removes the socket and the lock file, and frees the lock.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Takes the lock and starts listening, or hands `start` to the running
  // instance. Every wait also ends when stop_fd (if not -1) becomes readable.
  std::expected<Outcome, std::string> start(const SecondStart& start, Callback on_second_start, int stop_fd = -1);

  // This instance is on its way out: from now on later starts are left
  // unanswered. `take_later_starts` undoes it (an end that did not come).
  void refuse_later_starts();
  void take_later_starts();

  std::filesystem::path lock_path() const;
  std::filesystem::path socket_path() const;

 private:
  std::expected<Outcome, std::string> become_first(const sockaddr_un& address, Callback on_second_start);
  void listen_loop();

  std::filesystem::path folder_;
  std::string stem_;
  std::chrono::milliseconds patience_;
  int lock_fd_ = -1;
  bool locked_ = false;  // this guard holds the lock
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::mutex mutex_;  // the decision on a later start against the start of an end
  bool refusing_ = false;
  Callback callback_;
  std::thread listener_;
};

// Where the lock and the socket live: $XDG_RUNTIME_DIR when set and a folder;
// else <temporary folder>/<stem>-<uid>, made private to the user. Anybody can
// make that name first under a shared temporary folder, so a folder there that
// is not the user's own (another owner, a link, not a folder, writable by
// others) is refused with a line on standard error, and <cache folder>/<stem>
// in the user's home (private too) takes its place: every start of the user
// comes to the same answer. A folder whose socket path would be too long for a
// Unix socket is passed over for the next. An error only when none can be had.
std::expected<std::filesystem::path, std::string> instance_guard_folder(const std::string& stem);

}  // namespace tavrin

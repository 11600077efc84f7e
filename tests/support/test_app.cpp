/*
 * Builds an application handle that runs without a desktop, with fakes that record what the code
 * under test asks of them. TestApp makes a temporary folder, a real task runtime, a notifier and a
 * host, and make_handle joins them into the ShellHandle given to the code. Calls through that
 * handle land in the recorders, which a test then reads back. Each recorder guards its state with
 * one mutex and hands out copies, so a test can look while tasks on other threads still write.
 */
#include "support/test_app.hpp"

#include <unistd.h>

#include <atomic>
#include <random>

namespace tavrin::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates test programs running side by side, the counter separates objects
  // within one process, and the random number guards against a leftover folder of an earlier
  // process with the same id.
  path_ = fs::temp_directory_path() /
          ("tavrin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first, in case a test took it away.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Deleting an entry needs write access to the folder holding it, so only folders are changed.
    // Each is opened up before the iterator steps into it.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::expected<void, std::string> RecordingNotifier::notify(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({std::move(title), std::move(body)});
  return {};
}

std::vector<Notification> RecordingNotifier::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::shared_ptr<ShellWindow> HeadlessHost::window(std::string_view) { return nullptr; }

std::expected<void, std::string> HeadlessHost::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
  return {};
}

void HeadlessHost::begin_exit() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++begin_exit_calls_;
    // Copied under the lock but run after its release: the mutex is not recursive, so a hook that
    // reads events() or exits() would otherwise deadlock.
    hook = begin_exit_hook_;
  }
  if (hook) hook();
}

void HeadlessHost::on_begin_exit(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  begin_exit_hook_ = std::move(hook);
}

void HeadlessHost::exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

void HeadlessHost::pre_exit() {
  // Must come before the lock, which begin_exit takes itself. One pre_exit thus adds one to both
  // begin_exit_calls_ and pre_exit_calls_.
  begin_exit();
  std::lock_guard lock(mutex_);
  ++pre_exit_calls_;
}

void HeadlessHost::cancel_pre_exit() {
  std::lock_guard lock(mutex_);
  ++cancel_pre_exit_calls_;
}

std::expected<void, std::string> HeadlessHost::start_detached(const fs::path& program,
                                                              const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  if (start_error_) return std::unexpected(*start_error_);
  // The then_ fields stay empty, which tells this start from one with a follow-up program.
  started_.push_back({program, args});
  return {};
}

std::expected<void, std::string> HeadlessHost::start_detached_then(const fs::path& program,
                                                                   const std::vector<std::string>& args,
                                                                   const fs::path& then_program,
                                                                   const std::vector<std::string>& then_args,
                                                                   const std::vector<std::string>& then_env) {
  std::lock_guard lock(mutex_);
  if (start_error_) return std::unexpected(*start_error_);
  started_.push_back({program, args, then_program, then_args, then_env});
  return {};
}

void HeadlessHost::fail_starts(std::string error) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(error);
}

void HeadlessHost::end_process(int code) {
  std::lock_guard lock(mutex_);
  ended_.push_back(code);
}

std::vector<HeadlessHost::Event> HeadlessHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<int> HeadlessHost::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}
std::vector<int> HeadlessHost::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}
std::vector<StartedProcess> HeadlessHost::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}
int HeadlessHost::pre_exit_calls() const {
  std::lock_guard lock(mutex_);
  return pre_exit_calls_;
}
int HeadlessHost::cancel_pre_exit_calls() const {
  std::lock_guard lock(mutex_);
  return cancel_pre_exit_calls_;
}
int HeadlessHost::begin_exit_calls() const {
  std::lock_guard lock(mutex_);
  return begin_exit_calls_;
}

namespace {

ShellHandle make_handle(const TestAppOptions& options, const fs::path& store_folder, bool store_available,
                        std::shared_ptr<TaskRuntime> runtime, std::shared_ptr<RecordingNotifier> notifier,
                        std::shared_ptr<HeadlessHost> host) {
  auto parts = std::make_shared<ShellParts>();
  parts->config = options.config;
  parts->icon = default_window_icon();
  parts->target = options.target;
  parts->args = options.args;
  parts->executable = options.executable;
  parts->update_tried = options.update_tried;
  parts->runtime = runtime;
  // The folder is captured by value, so the lambda does not depend on the caller's reference.
  // Returning nullopt stands for a store that has no folder.
  parts->stores = std::make_shared<SettingsStores>(
      [store_folder, store_available]() -> std::optional<fs::path> {
        if (!store_available) return std::nullopt;
        return store_folder;
      },
      *runtime);
  parts->notifier = std::move(notifier);
  parts->host = std::move(host);
  return ShellHandle(std::move(parts));
}

}  // namespace

// An unset store_folder gives <temp>/config/<identifier> and an available store; one set to an
// empty path gives an unavailable store. The initialisers rely on the declaration order of the
// members: dir_ precedes store_folder_, and handle_ comes last.
TestApp::TestApp(TestAppOptions options)
    : store_folder_(options.store_folder.value_or(dir_.path() / "config" / options.config.identifier)),
      runtime_(std::make_shared<TaskRuntime>()),
      notifier_(std::make_shared<RecordingNotifier>()),
      host_(std::make_shared<HeadlessHost>()),
      handle_(make_handle(options, store_folder_, !(options.store_folder && options.store_folder->empty()), runtime_,
                          notifier_, host_)) {}

// Stopped while the other members still exist. They then go in reverse order, so the temporary
// folder is removed last.
TestApp::~TestApp() { runtime_->stop(); }

}  // namespace tavrin::test

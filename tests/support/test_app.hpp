#pragma once
// A headless application handle for tests: real task runtime and settings
// stores in a temporary folder, a notifier and a host that record what the
// code asked of them.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/settings_store.hpp"
#include "platform/shell_handle.hpp"
#include "platform/task_runtime.hpp"

namespace tavrin::test {

// A fresh folder under the temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

struct Notification {
  std::string title;
  std::string body;
};

class RecordingNotifier : public DesktopNotifier {
 public:
  std::expected<void, std::string> notify(std::string title, std::string body) override;
  std::vector<Notification> notifications() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> notifications_;
};

struct StartedProcess {
  std::filesystem::path program;
  std::vector<std::string> args;
  // What the same detached process starts after the program succeeded; empty: nothing.
  std::filesystem::path then_program;
  std::vector<std::string> then_args;
  std::vector<std::string> then_env;
};

// No windows; records events, exits, the pre-exit hook and started programs.
class HeadlessHost : public AppHost {
 public:
  std::shared_ptr<ShellWindow> window(std::string_view label) override;
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override;
  void begin_exit() override;
  void exit(int code) override;
  void pre_exit() override;
  void cancel_pre_exit() override;
  std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) override;
  std::expected<void, std::string> start_detached_then(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& then_program,
                                                       const std::vector<std::string>& then_args,
                                                       const std::vector<std::string>& then_env) override;
  void end_process(int code) override;

  // From now on every start fails with this text (and is not recorded).
  void fail_starts(std::string error);
  // Runs at every begin_exit, those of pre_exit included; exit does not begin
  // the end by itself, so that the order of its callers' steps shows.
  void on_begin_exit(std::function<void()> hook);

  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  std::vector<Event> events() const;
  std::vector<int> exits() const;          // codes of exit()
  std::vector<int> ended() const;          // codes of end_process()
  std::vector<StartedProcess> started() const;
  int pre_exit_calls() const;
  int cancel_pre_exit_calls() const;
  // begin_exit calls, those of pre_exit included.
  int begin_exit_calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<int> exits_;
  std::vector<int> ended_;
  std::vector<StartedProcess> started_;
  int pre_exit_calls_ = 0;
  int cancel_pre_exit_calls_ = 0;
  int begin_exit_calls_ = 0;
  std::optional<std::string> start_error_;
  std::function<void()> begin_exit_hook_;
};

struct TestAppOptions {
  AppConfiguration config = app_configuration();
  UpdaterTarget target{"windows", "x86_64", "nsis"};
  std::vector<std::string> args{"/opt/tavrin/tavrin"};
  std::filesystem::path executable = "/opt/tavrin/tavrin";
  // The release this run was started again after; none: a plain start.
  std::optional<std::string> update_tried;
  // Where "store.json" lives; empty: the store cannot be opened.
  std::optional<std::filesystem::path> store_folder;  // default: <temp>/config/<identifier>
};

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  // Tasks the test started (a background task runs for ever) end with it.
  ~TestApp();
  const ShellHandle& handle() const { return handle_; }
  RecordingNotifier& notifier() { return *notifier_; }
  HeadlessHost& host() { return *host_; }
  TaskRuntime& runtime() { return *runtime_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path store_file() const { return store_folder_ / "store.json"; }

 private:
  TempDir dir_;
  std::filesystem::path store_folder_;
  std::shared_ptr<TaskRuntime> runtime_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<HeadlessHost> host_;
  ShellHandle handle_;
};

}  // namespace tavrin::test

#pragma once
// The application handle: the way from the system's own code to the windows,
// events, the settings stores, notifications, the task runtime and the
// process. Cheap to copy; every copy reaches the same application.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_configuration.hpp"

namespace tavrin {

class TaskRuntime;
class SettingsStores;
class DesktopNotifier;

// Window operations; callers ignore their results.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual std::string label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> hide() = 0;
};

// What the shell provides beneath the handle. The GTK shell implements it;
// tests use a headless one.
class AppHost {
 public:
  virtual ~AppHost() = default;
  virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;
  // Delivers the event to every listener of every page; events nobody listens to are lost.
  virtual std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // The process is on its way out (a quit has begun): from here on a later
  // start of the program is not taken over, so it becomes the instance once
  // this one is gone.
  virtual void begin_exit() = 0;
  // Ends the event loop and the process with the code (stores are saved before).
  virtual void exit(int code) = 0;
  // The shell's clean-up before an installer starts: hides every window, and
  // begins the exit.
  virtual void pre_exit() = 0;
  // The installer did not start: the windows pre_exit hid come back, and the
  // program goes on as before.
  virtual void cancel_pre_exit() = 0;
  // Starts a program as a detached process.
  virtual std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) = 0;
  // Starts a program as a detached process that, once the program has ended
  // (whatever its exit status) and this process has ended, starts
  // then_program with then_args and then_env set over this environment.
  virtual std::expected<void, std::string> start_detached_then(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args,
                                                               const std::filesystem::path& then_program,
                                                               const std::vector<std::string>& then_args,
                                                               const std::vector<std::string>& then_env) = 0;
  // Ends the process at once with the code.
  virtual void end_process(int code) = 0;
};

// Keys of the self-update platform entries, those of this build.
struct UpdaterTarget {
  std::string os;
  std::string arch;
  std::string installer_kind;  // empty: not known
};

struct ShellParts {
  AppConfiguration config;
  WindowIcon icon;
  UpdaterTarget target;
  std::vector<std::string> args;       // the process arguments, program path first
  // The release whose install this run was started again after (a prompt
  // declined, an install that failed or changed nothing); none after a plain start.
  std::optional<std::string> update_tried;
  std::filesystem::path executable;    // the running executable
  std::shared_ptr<TaskRuntime> runtime;
  std::shared_ptr<SettingsStores> stores;
  std::shared_ptr<DesktopNotifier> notifier;
  std::shared_ptr<AppHost> host;
};

class ShellHandle {
 public:
  explicit ShellHandle(std::shared_ptr<ShellParts> parts) : parts_(std::move(parts)) {}

  ShellHandle clone() const { return *this; }

  // None when no window has that label.
  std::shared_ptr<ShellWindow> window(std::string_view label) const { return parts_->host->window(label); }
  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) const {
    return parts_->host->emit_all(event, payload);
  }
  // Saves every open store, then ends the event loop and the process with the code.
  void exit(int code) const;

  const WindowIcon& default_window_icon() const { return parts_->icon; }
  const AppConfiguration& config() const { return parts_->config; }
  const UpdaterTarget& updater_target() const { return parts_->target; }
  const std::vector<std::string>& args() const { return parts_->args; }
  const std::optional<std::string>& update_tried() const { return parts_->update_tried; }
  const std::filesystem::path& executable() const { return parts_->executable; }
  TaskRuntime& runtime() const { return *parts_->runtime; }
  SettingsStores& stores() const { return *parts_->stores; }
  DesktopNotifier& notifier() const { return *parts_->notifier; }
  AppHost& host() const { return *parts_->host; }

 private:
  std::shared_ptr<ShellParts> parts_;
};

}  // namespace tavrin

#pragma once
// The desktop shell: builds the application from its components and handlers,
// creates the configured windows with their webviews, serves the page, routes
// the page's commands and runs the event loop on the main thread.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/app_context.hpp"
#include "platform/command_call.hpp"
#include "platform/shell/login_launcher.hpp"
#include "platform/shell/shell_tray.hpp"
#include "platform/shell_handle.hpp"

namespace tavrin {

// A close request of a window; it closes the window unless cancelled.
class CloseRequest {
 public:
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

class WindowEvent {
 public:
  enum class Kind { close_requested, focused, unfocused };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // The request of a close_requested event; none for the other kinds.
  CloseRequest* close_request() { return kind_ == Kind::close_requested ? &close_ : nullptr; }

 private:
  Kind kind_;
  CloseRequest close_;
};

// The application being started, as the setup hook sees it.
class StartingApp {
 public:
  StartingApp(ShellHandle handle, std::shared_ptr<LoginLauncher> launcher)
      : handle_(std::move(handle)), launcher_(std::move(launcher)) {}

  const ShellHandle& handle() const { return handle_; }
  std::shared_ptr<ShellWindow> window(std::string_view label) const { return handle_.window(label); }
  // None when the LoginLauncher component is not registered (or has no folder).
  std::shared_ptr<LoginLauncher> login_launcher() const { return launcher_; }
  // A new tray icon to configure and build.
  ShellTray tray() const { return ShellTray(handle_); }

 private:
  ShellHandle handle_;
  std::shared_ptr<LoginLauncher> launcher_;
};

// The components, registered in this order by the program.
struct DesktopNotifierPlugin {};
struct SettingsStorePlugin {};
struct SelfUpdaterPlugin {};
struct InstanceGuardPlugin {
  // Runs on the main thread of the running instance when the program is started again.
  std::function<void(const ShellHandle& app, std::vector<std::string> args, std::string cwd)> on_second_instance;
};
struct LoginLauncherPlugin {
  std::vector<std::string> args;  // the launch arguments, e.g. {"--autostart"}
};
struct LinkOpenerPlugin {};

using ShellPlugin = std::variant<DesktopNotifierPlugin, SettingsStorePlugin, SelfUpdaterPlugin, InstanceGuardPlugin,
                                 LoginLauncherPlugin, LinkOpenerPlugin>;

class AppShell {
 public:
  using WindowEventHandler = std::function<void(ShellWindow& window, WindowEvent& event)>;
  using SetupHook = std::function<std::expected<void, std::string>(StartingApp& app)>;
  // true: the handler took the call over and answers it; false: the shell
  // rejects it with "Command {} not found".
  using CommandHandler = std::function<bool(CommandCall& call)>;

  AppShell();
  ~AppShell();
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  AppShell& register_plugin(ShellPlugin plugin);
  AppShell& set_window_event_handler(WindowEventHandler handler);
  AppShell& set_setup_hook(SetupHook hook);
  AppShell& set_command_handler(CommandHandler handler);

  // Starts the components in registration order (a second instance hands over
  // and ends the process with 0 here), creates the windows hidden, runs the
  // setup hook once the loop runs, and runs the GTK loop on the calling thread,
  // which becomes the main thread. Does not return while the program runs: the
  // process ends through ShellHandle::exit or AppHost::end_process. A failing
  // setup hook ends the process with 1 after "Failed to setup app: error
  // encountered during setup hook: {}" on standard error. Answers only the
  // error of a shell that cannot start.
  std::expected<void, std::string> run(AppContext context);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrin

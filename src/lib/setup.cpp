/*
 * Wires plugins, handlers and the setup hook into the shell, runs it and turns the outcome into
 * the exit code. The setup step shows the window, registers autostart, builds the tray and last
 * spawns the update task. A failed autostart registration is only printed, while a failed tray
 * ends the setup with its error and no update task.
 */
#include "lib/setup.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/app_context.hpp"
#include "core/installer.hpp"
#include "lib/background.hpp"
#include "lib/dispatch.hpp"
#include "lib/tray.hpp"
#include "platform/console.hpp"
#include "platform/page_assets.hpp"
#include "platform/process_args.hpp"
#include "platform/settings_store.hpp"
#include "platform/task_runtime.hpp"

namespace tavrin {

bool has_autostart_arg(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == kAutostartArg; });
}

std::expected<void, std::string> init_autostart(StartingApp& app) {
  auto store = SettingsStore::open(app.handle(), std::string(kStoreFile));
  if (!store) return std::unexpected(store.error());
  const std::string key(kAutostartInitializedKey);
  // Once marked, an entry that was switched off later is not enabled again. A missing key or any
  // value but true goes on.
  if (auto done = (*store)->get(key); done && *done == true) return {};

  auto launcher = app.login_launcher();
  if (!launcher) return std::unexpected("the start-at-log-on entry has no folder: no home folder");
  auto enabled = launcher->is_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) {
    if (auto made = launcher->enable(); !made) return std::unexpected(made.error());
  }
  // Marked only when the entry is known to be enabled, so a failure above leaves the key unset and
  // the next start tries again.
  if (auto marked = (*store)->set(key, true); !marked) return std::unexpected(marked.error());
  if (auto saved = (*store)->save(); !saved) return std::unexpected(saved.error());
  return {};
}

std::expected<void, std::string> setup_app(StartingApp& app) {
  bool autostart = has_autostart_arg(ProcessArgs::args());
  // After a start at log-on the window is not shown here; the tray menu or a second start shows
  // it.
  if (!autostart) {
    if (auto window = app.window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  }
  if (auto registered = init_autostart(app); !registered)
    Console::print_error_line(fmt::format("Failed to enable autostart: {}", registered.error()));

  bool japanese = is_japanese_locale();
  if (auto tray = build_tray(app, japanese); !tray) return tray;

  ShellHandle handle = app.handle().clone();
  // The coroutine takes the handle by value, so it does not depend on app, which is only lent to
  // this hook.
  handle.runtime().spawn(background_update_task(handle, japanese));
  return {};
}

int run() {
  AppShell shell;
  shell.register_plugin(DesktopNotifierPlugin{})
      .register_plugin(SettingsStorePlugin{})
      .register_plugin(SelfUpdaterPlugin{})
      .register_plugin(InstanceGuardPlugin{handle_second_instance})
      .register_plugin(LoginLauncherPlugin{{std::string(kAutostartArg)}})
      .register_plugin(LinkOpenerPlugin{});
  shell.set_window_event_handler(handle_window_event);
  shell.set_setup_hook(setup_app);
  shell.set_command_handler(dispatch_command);
  auto started = shell.run(build_app_context(embedded_page_assets()));
  if (!started) {
    Console::print_error_line(fmt::format("error while running the Tavrin application shell: {}", started.error()));
    return 1;
  }
  return 0;
}

}  // namespace tavrin

#pragma once
// The tray icon with its menu, and the handlers of the tray, the window and a second start.
#include <expected>
#include <string>
#include <vector>

#include "platform/shell/app_shell.hpp"

namespace tavrin {

struct TrayLabels {
  std::string show;
  std::string quit;
};
TrayLabels tray_labels(bool japanese);

// Builds the menu ("show", then "quit") and the tray icon; the first error is answered.
std::expected<void, std::string> build_tray(StartingApp& app, bool japanese);

void handle_tray_menu_event(const ShellHandle& app, const TrayMenuEvent& event);
void handle_window_event(ShellWindow& window, WindowEvent& event);
void handle_second_instance(const ShellHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace tavrin

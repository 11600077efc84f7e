/*
 * Keeps the program running behind its tray icon: closing the window only hides it, and the menu
 * or a second start brings it back. The menu handler compares the ids given while the tray is
 * built, so both places must change together. The quit entry ends the program with exit code 0.
 */
#include "lib/tray.hpp"

namespace tavrin {

TrayLabels tray_labels(bool japanese) {
  if (japanese) return {"ウィンドウを表示", "終了"};
  return {"Show window", "Quit"};
}

std::expected<void, std::string> build_tray(StartingApp& app, bool japanese) {
  TrayLabels labels = tray_labels(japanese);
  TrayMenu menu;
  // The id is the same in both languages; only the label is translated.
  if (auto r = menu.add_item("show", labels.show); !r) return r;
  if (auto r = menu.add_item("quit", labels.quit); !r) return r;
  ShellTray tray = app.tray();
  if (auto r = tray.set_icon(app.handle().default_window_icon()); !r) return r;
  if (auto r = tray.set_tooltip("Tavrin"); !r) return r;
  if (auto r = tray.set_menu(std::move(menu)); !r) return r;
  if (auto r = tray.set_menu_handler(handle_tray_menu_event); !r) return r;
  return tray.build();
}

void handle_tray_menu_event(const ShellHandle& app, const TrayMenuEvent& event) {
  if (event.id == "show") {
    if (auto window = app.window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

void handle_window_event(ShellWindow& window, WindowEvent& event) {
  if (CloseRequest* request = event.close_request()) {
    // Without the cancel the close would go ahead, and there would be no window to show again.
    request->cancel();
    (void)window.hide();
  }
}

void handle_second_instance(const ShellHandle& app, std::vector<std::string>, std::string) {
  // The second start's arguments are not looked at: even "--autostart" shows the window.
  if (auto window = app.window("main")) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
}

}  // namespace tavrin

#pragma once
// The tray icon and its menu. Linux: an AppIndicator (StatusNotifierItem, or
// the XEmbed tray as a fallback) with a GTK menu.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "platform/shell_handle.hpp"

namespace tavrin {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

class TrayMenu {
 public:
  // Items appear in the order added; ids must be non-empty and unique.
  std::expected<void, std::string> add_item(std::string id, std::string label);
  const std::vector<TrayMenuItem>& items() const { return items_; }

 private:
  std::vector<TrayMenuItem> items_;
};

// A chosen menu item.
struct TrayMenuEvent {
  std::string id;
};

class ShellTray {
 public:
  using MenuHandler = std::function<void(const ShellHandle& app, const TrayMenuEvent& event)>;

  explicit ShellTray(ShellHandle app);

  std::expected<void, std::string> set_icon(const WindowIcon& icon);
  std::expected<void, std::string> set_tooltip(std::string tooltip);
  std::expected<void, std::string> set_menu(TrayMenu menu);
  std::expected<void, std::string> set_menu_handler(MenuHandler handler);
  // Creates the icon; on the main thread of the running shell. The shell keeps
  // it until the process ends. Answers an error when the icon, the menu or the
  // tray item cannot be made.
  std::expected<void, std::string> build();

 private:
  ShellHandle app_;
  std::optional<WindowIcon> icon_;
  std::string tooltip_;
  std::optional<TrayMenu> menu_;
  MenuHandler handler_;
};

// At the end of the process (quit, the session's end): every tray item built
// goes from the tray, and its icon file from the runtime folder.
void remove_tray_icons();

}  // namespace tavrin

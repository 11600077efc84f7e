/*
 * The setters only store values for build, and a refused value leaves the earlier one in place.
 * build copies them, so later calls don't change a tray already built.
 */
#include "platform/shell/shell_tray.hpp"

namespace tavrin {

std::expected<void, std::string> TrayMenu::add_item(std::string id, std::string label) {
  if (id.empty()) return std::unexpected("a tray menu item needs an id");
  for (const auto& item : items_)
    if (item.id == id) return std::unexpected("the tray menu already has an item " + id);
  items_.push_back({std::move(id), std::move(label)});
  return {};
}

ShellTray::ShellTray(ShellHandle app) : app_(std::move(app)) {}

std::expected<void, std::string> ShellTray::set_icon(const WindowIcon& icon) {
  // A 32x32 icon needs exactly 4096 bytes; the casts keep large sizes from overflowing int.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return std::unexpected("the tray icon is not a whole RGBA image");
  icon_ = icon;
  return {};
}

std::expected<void, std::string> ShellTray::set_tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  return {};
}

std::expected<void, std::string> ShellTray::set_menu(TrayMenu menu) {
  if (menu.items().empty()) return std::unexpected("the tray menu has no items");
  menu_ = std::move(menu);
  return {};
}

std::expected<void, std::string> ShellTray::set_menu_handler(MenuHandler handler) {
  // An empty handler is accepted; choosing an item then does nothing.
  handler_ = std::move(handler);
  return {};
}

}  // namespace tavrin

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <mutex>
#include <unistd.h>

#include "platform/shell/main_thread.hpp"
#include "platform/shell/shell_tray.hpp"

namespace tavrin {

namespace {

struct BuiltTray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::optional<ShellHandle> app;
  ShellTray::MenuHandler handler;
  std::vector<std::pair<std::string, BuiltTray*>> items;  // stable storage for the item callbacks
};

// Tray icons live until the process ends.
std::vector<std::unique_ptr<BuiltTray>>& built_trays() {
  static std::vector<std::unique_ptr<BuiltTray>> trays;
  return trays;
}

// The indicator names its image by file: a PNG in the user's runtime folder,
// one per tray of the program, written anew (whole, then renamed into place)
// and reused by every start rather than one more file per process.
std::expected<std::string, std::string> write_icon_file(const WindowIcon& icon, const std::string& identifier,
                                                        std::size_t index) {
  const std::string folder = fmt::format("{}/{}", g_get_user_runtime_dir(), identifier);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::unexpected("cannot create " + folder);
  const std::string file = fmt::format("{}/tray-{}.png", folder, index);
  const std::string part = fmt::format("{}.{}.part", file, getpid());
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, part.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved || std::rename(part.c_str(), file.c_str()) != 0) {
    std::string text = fmt::format("cannot write the tray icon: {}",
                                   error ? error->message : std::strerror(errno));
    if (error) g_error_free(error);
    std::remove(part.c_str());
    return std::unexpected(text);
  }
  return file;
}

void on_item_activated(GtkMenuItem*, gpointer data) {
  auto* entry = static_cast<std::pair<std::string, BuiltTray*>*>(data);
  if (entry->second->handler) entry->second->handler(*entry->second->app, TrayMenuEvent{entry->first});
}

}  // namespace

std::expected<void, std::string> ShellTray::build() {
  if (!main_thread::is_current()) return std::unexpected("the tray icon must be built on the main thread");
  if (!icon_) return std::unexpected("the tray icon has no image");
  if (!menu_) return std::unexpected("the tray icon has no menu");

  auto& trays = built_trays();
  auto icon_file = write_icon_file(*icon_, app_.config().identifier, trays.size());
  if (!icon_file) return std::unexpected(icon_file.error());

  auto tray = std::make_unique<BuiltTray>();
  tray->app = app_;
  tray->handler = handler_;
  const std::string id = fmt::format("{}-{}", app_.config().identifier, trays.size());
  tray->indicator = app_indicator_new(id.c_str(), icon_file->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return std::unexpected("cannot create the tray icon");

  tray->menu = gtk_menu_new();
  tray->items.reserve(menu_->items().size());
  for (const auto& item : menu_->items()) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    tray->items.emplace_back(item.id, tray.get());
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), &tray->items.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
  }
  gtk_widget_show_all(tray->menu);

  app_indicator_set_title(tray->indicator, tooltip_.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  trays.push_back(std::move(tray));
  return {};
}

}  // namespace tavrin

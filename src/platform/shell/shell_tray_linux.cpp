#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <glib/gstdio.h>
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
  std::string id, icon_file, title;
  int renewals = 0;
};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// When the indicator is looked at again, and how often it is made anew.
constexpr guint kRegistrationCheckSeconds = 2;
constexpr int kMaxRenewals = 3;

void make_indicator(BuiltTray& tray) {
  // A renewed indicator takes an id of its own: the one it replaces may live
  // on (the indicator keeps a reference to itself when it misses the host)
  // with its objects still on the bus.
  const std::string id = tray.renewals == 0 ? tray.id : fmt::format("{}-{}", tray.id, tray.renewals);
  tray.indicator = app_indicator_new(id.c_str(), tray.icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray.indicator) return;
  app_indicator_set_title(tray.indicator, tray.title.c_str());
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// The indicator looks for the tray host (the StatusNotifierItem watcher) and
// fetches its own bus connection at the same time; when the host's answer comes
// first it gives up on the host for good (a GIO critical on standard error) and
// the user has no icon. So a while after the start: an indicator that has no
// host while a host is on the bus is made anew, a few times at most. Without a
// host the indicator's fallback to the X tray is right, and a host that comes
// later finds the indicator ready.
gboolean check_registration(gpointer data) {
  auto* tray = static_cast<BuiltTray*>(data);
  if (!tray->indicator) return G_SOURCE_REMOVE;  // removed at the end
  gboolean connected = FALSE;
  g_object_get(tray->indicator, "connected", &connected, nullptr);
  if (connected || tray->renewals >= kMaxRenewals) return G_SOURCE_REMOVE;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return G_SOURCE_REMOVE;
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* tray = static_cast<BuiltTray*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        gboolean host = FALSE;
        if (reply) {
          g_variant_get(reply, "(b)", &host);
          g_variant_unref(reply);
        }
        if (!tray->indicator) return;
        gboolean connected = FALSE;
        g_object_get(tray->indicator, "connected", &connected, nullptr);
        if (!host || connected) return;
        app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(tray->indicator);
        ++tray->renewals;
        make_indicator(*tray);
        g_timeout_add_seconds(kRegistrationCheckSeconds, check_registration, tray);
      },
      tray);
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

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

void remove_tray_icons() {
  std::string folder;
  for (auto& tray : built_trays()) {
    if (tray->indicator) {
      app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(tray->indicator);
      tray->indicator = nullptr;
    }
    std::remove(tray->icon_file.c_str());
    folder = std::filesystem::path(tray->icon_file).parent_path().string();
  }
  // The folder is the program's own; it goes when nothing else is in it.
  if (!folder.empty()) (void)g_rmdir(folder.c_str());
  // The tray host hears of it before the bus connection goes with the process.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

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
  tray->id = fmt::format("{}-{}", app_.config().identifier, trays.size());
  tray->icon_file = *icon_file;
  tray->title = tooltip_;

  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);  // kept for an indicator made anew
  tray->items.reserve(menu_->items().size());
  for (const auto& item : menu_->items()) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    tray->items.emplace_back(item.id, tray.get());
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), &tray->items.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
  }
  gtk_widget_show_all(tray->menu);

  make_indicator(*tray);
  if (!tray->indicator) return std::unexpected("cannot create the tray icon");
  g_timeout_add_seconds(kRegistrationCheckSeconds, check_registration, tray.get());
  trays.push_back(std::move(tray));
  return {};
}

}  // namespace tavrin

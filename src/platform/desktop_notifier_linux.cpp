#include <libnotify/notify.h>

#include <mutex>

#include "platform/desktop_notifier.hpp"
#include "platform/task_runtime.hpp"

namespace tavrin {

namespace {

// The icon as the "image-data" hint's raw image (iiibiiay); null for an icon
// whose pixels do not match its size. Made per notification: the hint takes
// the value over.
GVariant* image_data(const WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return nullptr;
  }
  GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.rgba.data(), icon.rgba.size(), 1);
  return g_variant_new("(iiibii@ay)", icon.width, icon.height, icon.width * 4, TRUE, 8, 4, pixels);
}

class LibnotifyNotifier : public DesktopNotifier {
 public:
  LibnotifyNotifier(std::string app_name, std::string desktop_entry, WindowIcon icon, TaskRuntime& runtime)
      : app_name_(std::move(app_name)),
        desktop_entry_(std::move(desktop_entry)),
        icon_(std::make_shared<const WindowIcon>(std::move(icon))),
        runtime_(runtime) {}

  std::expected<void, std::string> notify(std::string title, std::string body) override {
    // Sending talks to the notification service over D-Bus; do it off the caller's thread.
    runtime_.spawn([app_name = app_name_, desktop_entry = desktop_entry_, icon = icon_, title = std::move(title),
                    body = std::move(body)] {
      static std::mutex mutex;
      std::lock_guard lock(mutex);
      if (!notify_is_initted() && !notify_init(app_name.c_str())) return;
      // No icon name: notification-daemon and xfce4-notifyd put a named icon
      // before the image, and one the theme lacks (a build that is not
      // installed) shows as nothing or as a broken image. The image is the
      // program's own icon, so it shows the same however the program runs.
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      if (!desktop_entry.empty()) notify_notification_set_hint_string(n, "desktop-entry", desktop_entry.c_str());
      // Set under its current name: libnotify's own image setter sent the
      // first notification's image under the oldest one, "icon_data".
      if (GVariant* image = image_data(*icon)) notify_notification_set_hint(n, "image-data", image);
      GError* error = nullptr;
      // A failure to show is ignored, as for every notification.
      notify_notification_show(n, &error);
      if (error) g_error_free(error);
      g_object_unref(n);
    });
    return {};
  }

 private:
  std::string app_name_;
  std::string desktop_entry_;
  std::shared_ptr<const WindowIcon> icon_;
  TaskRuntime& runtime_;
};

}  // namespace

std::shared_ptr<DesktopNotifier> make_libnotify_notifier(std::string app_name, std::string desktop_entry,
                                                         WindowIcon icon, TaskRuntime& runtime) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name), std::move(desktop_entry), std::move(icon), runtime);
}

}  // namespace tavrin

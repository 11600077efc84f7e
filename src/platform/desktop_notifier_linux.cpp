#include <libnotify/notify.h>

#include <mutex>

#include "platform/desktop_notifier.hpp"
#include "platform/task_runtime.hpp"

namespace tavrin {

namespace {

class LibnotifyNotifier : public DesktopNotifier {
 public:
  LibnotifyNotifier(std::string app_name, TaskRuntime& runtime) : app_name_(std::move(app_name)), runtime_(runtime) {}

  std::expected<void, std::string> notify(std::string title, std::string body) override {
    // Sending talks to the notification service over D-Bus; do it off the caller's thread.
    runtime_.spawn([app_name = app_name_, title = std::move(title), body = std::move(body)] {
      static std::mutex mutex;
      std::lock_guard lock(mutex);
      if (!notify_is_initted() && !notify_init(app_name.c_str())) return;
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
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
  TaskRuntime& runtime_;
};

}  // namespace

std::shared_ptr<DesktopNotifier> make_libnotify_notifier(std::string app_name, TaskRuntime& runtime) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name), runtime);
}

}  // namespace tavrin

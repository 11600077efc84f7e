#pragma once
#include <expected>
#include <memory>
#include <string>

#include "config/app_configuration.hpp"

namespace tavrin {

// Desktop notifications with a title and a body, shown without waiting.
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Returns at once; the notification is shown in the background.
  virtual std::expected<void, std::string> notify(std::string title, std::string body) = 0;
};

class TaskRuntime;

// freedesktop notifications through libnotify, sent from a worker of the runtime.
// desktop_entry names the program's desktop entry (without ".desktop"); the
// icon goes with every notification as its image, installed or not.
std::shared_ptr<DesktopNotifier> make_libnotify_notifier(std::string app_name, std::string desktop_entry,
                                                         WindowIcon icon, TaskRuntime& runtime);

}  // namespace tavrin

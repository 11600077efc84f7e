#pragma once
// The background update task: at start a self-install of a newer release and
// an Expert Advisor update; then every hour an Expert Advisor update and the
// announcement of a newer release.
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "platform/shell_handle.hpp"

namespace tavrin {

inline constexpr std::chrono::seconds kUpdateInterval{3600};
inline constexpr std::string_view kAppUpdateEvent = "app-update-available";

struct UpdateNotice {
  std::string title;
  std::string body;
};
UpdateNotice app_update_notice(bool japanese, const std::string& version);

// Emits "app-update-available" and shows the notification when a newer release exists.
void announce_available_app_update(const ShellHandle& app, bool japanese);

asio::awaitable<void> background_update_task(ShellHandle app, bool japanese,
                                             std::chrono::steady_clock::duration interval = kUpdateInterval);

}  // namespace tavrin

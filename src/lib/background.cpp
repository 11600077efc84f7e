#include "lib/background.hpp"

#include <fmt/format.h>

#include "core/app_update.hpp"
#include "core/updater.hpp"
#include "platform/console.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/task_runtime.hpp"

namespace tavrin {

UpdateNotice app_update_notice(bool japanese, const std::string& version) {
  if (japanese) {
    return {"Tavrin の新しいバージョンがあります",
            fmt::format("トレイから Tavrin を開いて「更新する」を押すと {} に更新できます", version)};
  }
  return {"A new version of Tavrin is available",
          fmt::format("Open Tavrin from the tray and press Update to install {}.", version)};
}

void announce_available_app_update(const ShellHandle& app, bool japanese) {
  auto found = find_available_app_update(app);
  if (!found) {
    Console::print_error_line(fmt::format("App update check failed: {}", found.error()));
    return;
  }
  if (!*found) return;
  (void)app.emit_all(kAppUpdateEvent, nlohmann::json(**found));
  UpdateNotice notice = app_update_notice(japanese, **found);
  (void)app.notifier().notify(notice.title, notice.body);
}

namespace {

void report_ea_update(const std::expected<void, std::string>& result) {
  if (!result) Console::print_error_line(fmt::format("EA update check failed: {}", result.error()));
}

// A step that throws has failed like one that answers an error text, and the
// task goes on.
template <class Step>
auto guarded(Step step) {
  return [step = std::move(step)]() -> std::invoke_result_t<Step> {
    try {
      return step();
    } catch (...) {
      return std::unexpected(exception_text(std::current_exception()));
    }
  };
}

}  // namespace

asio::awaitable<void> background_update_task(ShellHandle app, bool japanese,
                                             std::chrono::steady_clock::duration interval) {
  TaskRuntime& runtime = app.runtime();
  // A run that was started again after an install of a release does not try
  // that release again by itself: the user's press still can.
  auto installed = co_await runtime.blocking(
      guarded([&] { return install_available_app_update(app, app.update_tried()); }));
  if (installed && *installed) co_return;
  if (!installed) Console::print_error_line(fmt::format("App update check failed: {}", installed.error()));

  const auto ea_update = guarded([&] { return check_ea_update(app); });
  report_ea_update(co_await runtime.blocking(ea_update));

  const auto announcement = guarded([&]() -> std::expected<void, std::string> {
    announce_available_app_update(app, japanese);
    return {};
  });
  while (true) {
    // Counted from the end of the previous pass.
    co_await runtime.sleep(interval);
    report_ea_update(co_await runtime.blocking(ea_update));
    auto announced = co_await runtime.blocking(announcement);
    if (!announced) Console::print_error_line(fmt::format("App update check failed: {}", announced.error()));
  }
}

}  // namespace tavrin

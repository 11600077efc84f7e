/*
 * Both functions open the self-updater and ask it for a release, passing its error text on; one
 * goes on to install, the other only reports the version.
 */
#include "core/app_update.hpp"

#include "platform/self_updater.hpp"

namespace tavrin {

std::expected<bool, std::string> install_available_app_update(const ShellHandle& app,
                                                              const std::optional<std::string>& not_version) {
  auto updater = SelfUpdater::open(app);
  if (!updater) return std::unexpected(updater.error());
  auto release = updater->check();
  if (!release) return std::unexpected(release.error());
  if (!*release) return false;
  // Skips just this one release: with "1.4.0" given, a found 1.4.0 returns false but 1.5.0 is
  // installed.
  if (not_version && (*release)->version() == *not_version) return false;
  if (auto installed = updater->install(**release); !installed) return std::unexpected(installed.error());
  return true;
}

std::expected<std::optional<std::string>, std::string> find_available_app_update(const ShellHandle& app) {
  auto updater = SelfUpdater::open(app);
  if (!updater) return std::unexpected(updater.error());
  auto release = updater->check();
  if (!release) return std::unexpected(release.error());
  if (!*release) return std::nullopt;
  return (*release)->version();
}

}  // namespace tavrin

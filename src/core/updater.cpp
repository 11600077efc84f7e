/*
 * Compares the published Expert Advisor version with the one in the settings store and, when it is
 * newer, installs it into the terminal folders that the scan finds. The stored version is only
 * read here; install_ea records the new one after a successful write, which makes the next check
 * stop early.
 */
#include "core/updater.hpp"

#include <fmt/format.h>

#include "core/downloader.hpp"
#include "core/installer.hpp"
#include "core/scan.hpp"
#include "platform/console.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/semantic_version.hpp"
#include "platform/settings_store.hpp"

namespace tavrin {

namespace {
constexpr std::string_view kNoVersion = "0.0.0";
}

// The two sides differ on bad text: an unreadable published version is an error, an unreadable
// installed one counts as the lowest. Parts compare as numbers, so 1.10.0 is newer than 1.9.0.
std::expected<bool, std::string> is_newer_version(std::string_view published, std::string_view installed) {
  auto remote = SemanticVersion::parse(published);
  if (!remote) return std::unexpected(fmt::format("Invalid remote version: {}", remote.error()));
  auto local = SemanticVersion::parse(installed);
  SemanticVersion current = local ? *local : SemanticVersion{};
  return SemanticVersion::compare(*remote, current) > 0;
}

std::expected<void, std::string> check_ea_update(const ShellHandle& app) {
  auto meta = fetch_meta(app.config().download_origin);
  if (!meta) return std::unexpected(meta.error());

  auto store = SettingsStore::open(app, std::string(kStoreFile));
  if (!store) return std::unexpected(store.error());
  std::string installed(kNoVersion);
  // A missing value, or one that is not a string, leaves 0.0.0 in place.
  if (auto stored = (*store)->get(std::string(kEx5VersionKey)); stored && stored->is_string())
    installed = stored->get<std::string>();

  auto newer = is_newer_version(meta->version, installed);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) return {};

  Console::print_line(fmt::format("Update found: {} > {}", meta->version, installed));

  auto dirs = find_terminal_data_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  // Without a terminal nothing is downloaded or recorded, so a later check finds the same update
  // again.
  if (dirs->empty()) return {};

  auto counts = install_ea(app, *meta, paths_to_strings(*dirs));
  if (!counts) return std::unexpected(counts.error());
  // One written folder is enough for the notice.
  if (counts->success > 0) {
    (void)app.notifier().notify("Tavrin EA Updated", fmt::format("Updated to version {}", meta->version));
  }
  return {};
}

}  // namespace tavrin

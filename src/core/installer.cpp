#include "core/installer.hpp"

#include <mutex>

#include "platform/file_system.hpp"
#include "platform/settings_store.hpp"

namespace tavrin {

namespace fs = std::filesystem;

fs::path ex5_destination(const std::string& target) {
  // path's "/" adds no second separator after a trailing one.
  return fs::path(target) / "MQL5" / "Experts" / std::string(kEx5FileName);
}

InstallCounts write_ex5_to_targets(const std::vector<std::string>& targets, std::span<const std::uint8_t> bytes) {
  InstallCounts counts;
  for (const auto& target : targets) {
    fs::path destination = ex5_destination(target);
    // A folder that cannot be made shows as the failed write that follows.
    (void)FileSystem::create_dir_all(destination.parent_path());
    if (FileSystem::write_file(destination, bytes)) {
      ++counts.success;
    } else {
      ++counts.fail;
    }
  }
  return counts;
}

std::expected<InstallCounts, std::string> install_ea(const ShellHandle& app, const Meta& meta,
                                                     const std::vector<std::string>& targets) {
  auto bytes = download_ea(meta);
  if (!bytes) return std::unexpected(bytes.error());

  // Installations from the page, forced checks and the hourly pass write the
  // same files and key: one write-and-record phase at a time, so the stored
  // version is always that of the last completed write.
  static std::mutex write_phase;
  std::lock_guard lock(write_phase);
  InstallCounts counts = write_ex5_to_targets(targets, *bytes);
  if (counts.success == 0) return counts;

  auto store = SettingsStore::open(app, std::string(kStoreFile));
  if (!store) return std::unexpected(store.error());
  // A version text too long for the store is not recorded, as when the store cannot be opened.
  if (auto recorded = (*store)->set(std::string(kEx5VersionKey), meta.version); !recorded)
    return std::unexpected(recorded.error());
  // A failed save leaves the value in memory; a later save writes it.
  (void)(*store)->save();
  return counts;
}

}  // namespace tavrin

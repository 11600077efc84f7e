/*
 * Looks for terminal data folders on disk and turns them into text for the page. Each roaming
 * folder is listed on its own, its entries filtered by kind, name length and content, and the
 * results are joined and sorted. A missing folder counts as nothing found, whereas a failed
 * listing ends the scan with the system's error text.
 */
#include "core/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTerminalNameBytes = 32;

// stat follows symbolic links, so a link to a folder counts as one.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any stat failure, a denied access included, reads as absent.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

nlohmann::ordered_json to_json(const ScanResult& result) {
  nlohmann::ordered_json j;
  j["count"] = result.count;
  j["paths"] = result.paths;
  return j;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::vector<std::string> paths_to_strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& p : paths) texts.push_back(path_text(p));
  return texts;
}

std::expected<std::vector<fs::path>, std::string> find_terminal_data_dirs_in(const std::optional<fs::path>& roaming) {
  std::vector<fs::path> found;
  if (!roaming) return found;
  const fs::path root = *roaming / "MetaQuotes" / "Terminal";
  if (!entry_exists(root)) return found;

  // The deleter closes the directory on every way out, the error returns included.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), &::closedir);
  if (!dir) return std::unexpected(FileSystem::error_text(errno));
  while (true) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared on each pass because the stat calls below may leave it set.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(FileSystem::error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = root / std::string(name);
    if (!is_folder(path)) continue;
    // Measures the converted text, not the raw name: a stray 0xFF byte becomes U+FFFD, three bytes
    // in UTF-8, so 29 ASCII characters plus that byte count as 32.
    if (lossy_utf8(name).size() != kTerminalNameBytes) continue;
    if (!entry_exists(path / "MQL5")) continue;
    found.push_back(std::move(path));
  }
  // readdir promises no order; sorting keeps the result the same from run to run.
  std::stable_sort(found.begin(), found.end());
  return found;
}

std::expected<std::vector<fs::path>, std::string> find_terminal_data_dirs() {
  std::vector<fs::path> found;
  for (const auto& roaming : KnownFolders::roaming_app_data()) {
    auto dirs = find_terminal_data_dirs_in(roaming);
    if (!dirs) return std::unexpected(dirs.error());
    found.insert(found.end(), std::make_move_iterator(dirs->begin()), std::make_move_iterator(dirs->end()));
  }
  // One order over every prefix, as within one.
  std::stable_sort(found.begin(), found.end());
  return found;
}

std::expected<ScanResult, std::string> scan_mt5_paths() {
  auto dirs = find_terminal_data_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  ScanResult result;
  result.paths = paths_to_strings(*dirs);
  result.count = result.paths.size();
  return result;
}

}  // namespace tavrin

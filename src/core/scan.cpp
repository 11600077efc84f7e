#include "core/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTerminalNameBytes = 32;

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = utf8_sequence(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), &::closedir);
  if (!dir) return std::unexpected(FileSystem::error_text(errno));
  while (true) {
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
    if (lossy_utf8(name).size() != kTerminalNameBytes) continue;
    if (!entry_exists(path / "MQL5")) continue;
    found.push_back(std::move(path));
  }
  std::stable_sort(found.begin(), found.end());
  return found;
}

std::expected<std::vector<fs::path>, std::string> find_terminal_data_dirs() {
  return find_terminal_data_dirs_in(KnownFolders::roaming_app_data());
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

#pragma once
// Finding the MetaTrader 5 terminal data folders: the sub-folders of
// MetaQuotes/Terminal in the roaming application-data folder whose name is
// exactly 32 bytes long and that hold an entry named MQL5.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct ScanResult {
  std::uint64_t count = 0;
  std::vector<std::string> paths;
};

// Compact JSON, `count` first.
nlohmann::ordered_json to_json(const ScanResult& result);

// The scan below the given roaming folder; none means there is no roaming folder.
std::expected<std::vector<std::filesystem::path>, std::string> find_terminal_data_dirs_in(
    const std::optional<std::filesystem::path>& roaming);

// The scan below every folder of KnownFolders::roaming_app_data(), joined in
// ascending path order; a listing error in any of them fails the whole scan.
std::expected<std::vector<std::filesystem::path>, std::string> find_terminal_data_dirs();

// UTF-8 text of a path; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::vector<std::string> paths_to_strings(const std::vector<std::filesystem::path>& paths);

// The page command: answered at once on the calling thread.
std::expected<ScanResult, std::string> scan_mt5_paths();

}  // namespace tavrin

#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace tavrin::KnownFolders {

// The roaming application-data folders in which MetaTrader 5 keeps its
// terminal data folders: on Linux, drive_c/users/<login>/AppData/Roaming of
// each Wine prefix in which it runs: $WINEPREFIX alone when set; else every one
// of ~/.mt5 and ~/.wine (in that order) whose roaming folder holds
// MetaQuotes/Terminal, a prefix reached under both names counted once; else
// ~/.wine. Empty (none) when the home folder or the login name is unknown.
std::vector<std::filesystem::path> roaming_app_data();

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> user_config_dir();

}  // namespace tavrin::KnownFolders

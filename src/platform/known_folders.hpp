#pragma once
#include <filesystem>
#include <optional>

namespace tavrin::KnownFolders {

// The roaming application-data folder in which MetaTrader 5 keeps its terminal
// data folders: on Linux, that of the Wine prefix ($WINEPREFIX, else ~/.wine),
// drive_c/users/<login>/AppData/Roaming. None when the home folder is unknown.
std::optional<std::filesystem::path> roaming_app_data();

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> user_config_dir();

}  // namespace tavrin::KnownFolders

#pragma once
#include <filesystem>
#include <optional>

namespace tavrin::KnownFolders {

// The roaming application-data folder in which MetaTrader 5 keeps its terminal
// data folders: on Linux, drive_c/users/<login>/AppData/Roaming of the Wine
// prefix: $WINEPREFIX when set; else the first of ~/.mt5 and ~/.wine whose
// roaming folder holds MetaQuotes/Terminal; else ~/.wine. None when the home
// folder is unknown.
std::optional<std::filesystem::path> roaming_app_data();

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> user_config_dir();

}  // namespace tavrin::KnownFolders

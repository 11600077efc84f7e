#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/known_folders.hpp"

namespace tavrin::KnownFolders {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::string> login_name() {
  if (const char* user = std::getenv("USER"); user && *user) return std::string(user);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) return std::string(pw->pw_name);
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> roaming_app_data() {
  auto home = home_dir();
  auto user = login_name();
  if (!home || !user) return {};
  const fs::path roaming = fs::path("drive_c") / "users" / *user / "AppData" / "Roaming";
  if (const char* wine = std::getenv("WINEPREFIX"); wine && *wine) return {fs::path(wine) / roaming};
  // MetaTrader's own Linux installer makes ~/.mt5; a plain Wine set-up uses ~/.wine.
  // A user may have terminals in both, and each needs the Expert Advisor.
  std::vector<fs::path> found;
  for (const char* name : {".mt5", ".wine"}) {
    fs::path candidate = *home / name / roaming;
    const fs::path terminals = candidate / "MetaQuotes" / "Terminal";
    std::error_code error;
    if (!fs::exists(terminals, error)) continue;
    // One prefix under both names (a link) would list every terminal twice.
    const bool same = std::any_of(found.begin(), found.end(), [&](const fs::path& taken) {
      std::error_code ignored;
      return fs::equivalent(taken / "MetaQuotes" / "Terminal", terminals, ignored);
    });
    if (!same) found.push_back(std::move(candidate));
  }
  if (found.empty()) found.push_back(*home / ".wine" / roaming);
  return found;
}

std::optional<fs::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

}  // namespace tavrin::KnownFolders

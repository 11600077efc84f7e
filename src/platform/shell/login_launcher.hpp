#pragma once
// Start at user log-on with a fixed launch argument list. Linux: an XDG
// autostart entry, $XDG_CONFIG_HOME/autostart/<product name>.desktop.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class LoginLauncher {
 public:
  // entry: the autostart file; executable and args: what the entry starts.
  LoginLauncher(std::string product_name, std::filesystem::path entry, std::filesystem::path executable,
                std::vector<std::string> args);

  // The launcher of this user for the product; none when no configuration folder can be found.
  static std::optional<LoginLauncher> for_user(std::string product_name, std::filesystem::path executable,
                                               std::vector<std::string> args);

  // Enabled: the entry exists and is not marked Hidden=true or X-GNOME-Autostart-enabled=false.
  std::expected<bool, std::string> is_enabled() const;
  // Writes the entry (creating the folder), which also clears a disabled mark.
  // With WINEPREFIX set, the entry starts the program with that same prefix.
  std::expected<void, std::string> enable() const;
  // Removes the entry; no entry is no error.
  std::expected<void, std::string> disable() const;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::string product_name_;
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

// $XDG_CONFIG_HOME (else ~/.config)/autostart/<product name>.desktop.
std::optional<std::filesystem::path> autostart_entry_path(const std::string& product_name);

}  // namespace tavrin

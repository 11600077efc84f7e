#pragma once
// The fixed application configuration: identity, the window "main", the page's
// security settings, the self-update settings and the default window icon.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct WindowConfig {
  std::string label;
  std::string url;  // entry document of the page-file table
  std::string title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool visible;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool decorations;
  bool focus;
  bool skip_taskbar;
  bool always_on_top;
  bool zoom_hotkeys_enabled;
  bool drag_drop_enabled;
  // The program relies on these too; a shell with other defaults must be given them.
  bool center;  // false: the windowing system chooses the position
  bool fullscreen;
  bool maximized;
  bool transparent;
  bool shadow;
  bool always_on_bottom;
  bool visible_on_all_workspaces;
  bool content_protected;
  bool browser_extensions_enabled;
  bool incognito;
  bool javascript_enabled;
  bool autofill_enabled;
};

struct SecurityConfig {
  // No content security policy: nothing is added to served documents.
  bool csp_enabled;
  bool freeze_prototype;
  bool asset_protocol_enabled;
  // The page talks to the bridge directly, only through the shell's own entry points.
  bool isolation_enabled;
  bool global_script_interface;
};

// Chooses the switches of a Windows installer's command line.
enum class WindowsInstallMode { Passive, BasicUi, Quiet };

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  // Not set by this program: the component's defaults.
  WindowsInstallMode install_mode = WindowsInstallMode::Passive;
  std::vector<std::string> installer_args;
};

// 32 x 32 RGBA, rows from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_description;
  std::string package_authors;
  std::string package_name;
  // Scheme and host of the download server (Expert Advisor metadata and files).
  std::string download_origin;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  UpdaterConfig updater;
};

// The configuration this program is built with.
const AppConfiguration& app_configuration();

// The product's logo mark, dark on a white square.
const WindowIcon& default_window_icon();

// The same mark drawn at size x size pixels (the package's icon files).
WindowIcon window_icon_at(int size);

}  // namespace tavrin

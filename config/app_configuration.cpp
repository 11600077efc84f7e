/*
 * Supplies the single AppConfiguration that the program reads its identity, window, security and
 * update settings from. Most values are literals; the download origin, the updater's public key
 * and the installer kind come from the build settings. The installer kind is not stored here but
 * only checked while compiling.
 */
#include "config/app_configuration.hpp"

#include <string_view>

#include "build_settings.hpp"

namespace tavrin {

// The packaging records one of the installer kinds that update manifests name,
// or none; the platform keys and the endpoint's bundle type are made from it.
static_assert([] {
  // An unlisted kind, such as "zip", stops the build here instead of producing platform keys no
  // manifest has.
  constexpr std::string_view kind = build::kInstallerKind;
  return kind.empty() || kind == "nsis" || kind == "msi" || kind == "deb" || kind == "rpm" || kind == "appimage";
}());

// Built on the first call and shared by all later ones; initialization of the local static is
// thread-safe.
const AppConfiguration& app_configuration() {
  // The initializers must follow the order of declaration in the header. A bool left out would
  // silently become false, so each window switch is written out.
  static const AppConfiguration config{
      .product_name = "Tavrin",
      .version = "1.2.0",
      .identifier = "app.tavrin.manager",
      .package_description = "Tavrin manager",
      .package_authors = "Tavrin",
      .package_name = "tavrin-manager",
      .download_origin = build::kDownloadOrigin,
      .windows = {WindowConfig{
          .label = "main",
          .url = "index.html",
          .title = "Tavrin",
          .width = 560,
          .height = 620,
          .min_width = 480,
          .min_height = 520,
          .visible = false,
          .resizable = true,
          .maximizable = true,
          .minimizable = true,
          .closable = true,
          .decorations = true,
          .focus = true,
          .skip_taskbar = false,
          .always_on_top = false,
          .zoom_hotkeys_enabled = false,
          .drag_drop_enabled = true,
          .center = false,
          .fullscreen = false,
          .maximized = false,
          .transparent = false,
          .shadow = true,
          .always_on_bottom = false,
          .visible_on_all_workspaces = false,
          .content_protected = false,
          .browser_extensions_enabled = false,
          .incognito = false,
          .javascript_enabled = true,
          .autofill_enabled = true,
      }},
      .security = {.csp_enabled = false,
                   .freeze_prototype = false,
                   .asset_protocol_enabled = false,
                   .isolation_enabled = false,
                   .global_script_interface = false},
      .updater = {.endpoints = {std::string(build::kDownloadOrigin) + "/downloads/installer/latest.json"},
                  .pubkey = build::kUpdaterPubkey},
  };
  return config;
}

}  // namespace tavrin

/*
 * Copies configuration, grant and icon into one context; the assets are only pointed to.
 */
#include "config/app_context.hpp"

namespace tavrin {

AppContext build_app_context(const PageAssets& assets) {
  return AppContext{
      .config = app_configuration(),
      .grant = page_grant(),
      .icon = default_window_icon(),
      .assets = &assets,
  };
}

}  // namespace tavrin

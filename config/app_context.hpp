#pragma once
// The application context handed to the shell at start.
#include "config/app_configuration.hpp"
#include "config/page_grant.hpp"

namespace tavrin {

class PageAssets;

struct AppContext {
  AppConfiguration config;
  PageGrant grant;
  WindowIcon icon;
  const PageAssets* assets;  // the page-file table; lives for the whole process
};

AppContext build_app_context(const PageAssets& assets);

}  // namespace tavrin

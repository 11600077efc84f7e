/*
 * Decides which commands a page may call and which URLs fit the grant's scope. page_grant holds
 * the fixed lists, check_command tests a call against window, origin and name, and url_in_scope
 * tries the URL patterns through url_matches.
 */
#include "config/page_grant.hpp"

#include <fmt/format.h>

namespace tavrin {

const PageGrant& page_grant() {
  static const PageGrant grant{
      .window = "main",
      .origin = PageOrigin::local,
      .allowed =
          {
              // shell core: application, events, window queries (nothing that
              // moves, resizes, shows, hides or closes a window)
              "app:version", "app:name", "event:listen", "event:unlisten", "event:emit", "window:title",
              "window:inner_size", "window:is_visible", "window:is_minimized", "window:is_maximized",
              "window:is_focused",
              // components
              "store:get", "store:set", "store:save", "notification:notify", "notification:is_permission_granted",
              "autostart:enable", "autostart:disable", "autostart:is_enabled", "updater:check", "updater:download",
              "updater:install", "updater:download_and_install", "opener:open_url", "opener:reveal_item_in_dir",
          },
      .url_scope = {"mailto:*", "tel:*", "http://*", "https://*"},
  };
  return grant;
}

bool is_component_command(std::string_view name) { return name.find(':') != std::string_view::npos; }

std::expected<void, std::string> check_command(const PageGrant& grant, std::string_view window_label,
                                               PageOrigin origin, std::string_view command) {
  // Own commands end here for local pages. From a remote origin they go on to the check below,
  // which fails on the origin.
  if (!is_component_command(command) && origin == PageOrigin::local) return {};
  const bool granted = window_label == grant.window && origin == grant.origin &&
                       grant.allowed.find(std::string(command)) != grant.allowed.end();
  if (granted) return {};
  return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
}

// Pattern and text must match as a whole: "mailto:*" fits "mailto:" too, since a star may stand
// for nothing.
bool url_matches(std::string_view pattern, std::string_view url) {
  // Iterative glob with backtracking to the last '*'.
  std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remember the star and let it match nothing at first.
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. With
      // "*b" and "abb" the star grows to "ab" before the final b fits.
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text left over has failed above; here only unmatched pattern can remain.
  return p == pattern.size();
}

bool url_in_scope(const PageGrant& grant, std::string_view url) {
  for (const auto& pattern : grant.url_scope)
    if (url_matches(pattern, url)) return true;
  return false;
}

}  // namespace tavrin

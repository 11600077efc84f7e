#pragma once
// The command permissions of the page: which calls of which window and origin
// the shell lets through to its components and to the system's own commands.
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Local: a page the application served itself; remote: anything else.
enum class PageOrigin { local, remote };

struct PageGrant {
  std::string window;                 // label the grant applies to, matched exactly
  PageOrigin origin;                  // the only origin granted
  std::set<std::string> allowed;      // "component:command" names
  std::vector<std::string> url_scope; // the link opener's URL patterns ('*' matches any text)
};

// The grant this program is built with: window "main", local origin, the
// default command sets of the shell core and of its five components.
const PageGrant& page_grant();

// A name in the "component:command" form (as opposed to an own, bare name).
bool is_component_command(std::string_view name);

// Passes, or answers "Command {} not allowed by ACL". Own commands from the
// local origin pass without a lookup, whatever the window.
std::expected<void, std::string> check_command(const PageGrant& grant, std::string_view window_label,
                                               PageOrigin origin, std::string_view command);

// Pattern match with '*' as the only wildcard, case-sensitive.
bool url_matches(std::string_view pattern, std::string_view url);

// Whether the URL matches one of the grant's URL patterns.
bool url_in_scope(const PageGrant& grant, std::string_view url);

}  // namespace tavrin

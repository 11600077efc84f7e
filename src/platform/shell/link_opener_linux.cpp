/*
 * Both calls vet their argument, pass one string to xdg-open as a detached process and return the
 * result of that start.
 */
#include <fmt/format.h>
#include <system_error>

#include "config/page_grant.hpp"
#include "platform/shell/detached_process.hpp"
#include "platform/shell/link_opener.hpp"

namespace tavrin {

std::expected<void, std::string> LinkOpener::open_url(const std::string& url) const {
  bool allowed = false;
  // With an empty scope_ nothing matches and every URL is refused.
  for (const auto& pattern : scope_) allowed = allowed || url_matches(pattern, url);
  if (!allowed) return std::unexpected(fmt::format("Not allowed to open url {}", url));
  return start_detached_process("xdg-open", {url});
}

std::expected<void, std::string> LinkOpener::reveal_item_in_dir(const std::filesystem::path& item) const {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(item, error);
  if (error || !std::filesystem::exists(absolute, error))
    return std::unexpected(fmt::format("{} does not exist", item.string()));
  // Opens the containing folder: /a/b.txt gives /a, but /a/b/ with its trailing slash gives /a/b.
  return start_detached_process("xdg-open", {absolute.parent_path().string()});
}

}  // namespace tavrin

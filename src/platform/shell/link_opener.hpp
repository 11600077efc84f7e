#pragma once
// Opens URLs and reveals files with the desktop's handlers (xdg-open on Linux).
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin {

class LinkOpener {
 public:
  // scope: URL patterns, '*' matching any text ("https://*").
  explicit LinkOpener(std::vector<std::string> scope) : scope_(std::move(scope)) {}

  // Refuses a URL outside the scope; otherwise starts the opener without waiting.
  std::expected<void, std::string> open_url(const std::string& url) const;
  // Opens the folder that holds the item.
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& item) const;

 private:
  std::vector<std::string> scope_;
};

}  // namespace tavrin

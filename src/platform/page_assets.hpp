#pragma once
// The page-file table: every file of the page's build, brotli-compressed and
// compiled into the program, keyed by its path below the page's root.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class PageAssets {
 public:
  struct Entry {
    std::string_view path;  // "/index.html", "/assets/..."
    std::span<const std::uint8_t> compressed;
  };

  PageAssets(std::span<const Entry> entries, std::span<const std::string_view> script_hashes)
      : entries_(entries), script_hashes_(script_hashes) {}

  // The decoded bytes of that file, or none when the key is absent or its stream fails to decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // "'sha256-<base64>'" of every script file.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::span<const Entry> entries_;
  std::span<const std::string_view> script_hashes_;
};

// The table built from ui/dist.
const PageAssets& embedded_page_assets();

struct ServedFile {
  std::vector<std::uint8_t> body;
  std::string content_type;
};

// The answer to a request of the page's origin: the file at the path (query
// and fragment ignored), or the entry document for the root and any path
// outside the table.
ServedFile serve_page_file(const PageAssets& assets, std::string_view request_path);

}  // namespace tavrin

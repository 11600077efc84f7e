#pragma once
// The update manifest: the JSON document an endpoint answers, read member by
// member with its duplicates, and the release it names for each platform.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/semantic_version.hpp"

namespace tavrin {

inline constexpr std::string_view kFlatUrlMissing = "the `url` field was not set on the updater response";
inline constexpr std::string_view kFlatSignatureMissing = "the `signature` field was not set on the updater response";

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Present: the per-platform form; none: the flat form.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;

  // Reads a body: none when it is not JSON (or nests deeper than JSON reading
  // allows); otherwise the manifest in its object form or as the array of six
  // values, or the reader's text. Only the members read here are kept, so
  // memory and time stay within a small multiple of the body's size.
  static std::optional<std::expected<UpdateManifest, std::string>> read(std::span<const std::uint8_t> body);

  // The entry of the first platform key that fits.
  std::expected<PlatformEntry, std::string> platform_entry(const std::vector<std::string>& keys) const;
};

}  // namespace tavrin

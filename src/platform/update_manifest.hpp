#pragma once
// The update manifest: the JSON document an endpoint answers, read with its
// duplicate members, and the release it names for each platform.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/semantic_version.hpp"

namespace tavrin {

inline constexpr std::string_view kFlatUrlMissing = "the `url` field was not set on the updater response";
inline constexpr std::string_view kFlatSignatureMissing = "the `signature` field was not set on the updater response";

// A member name that occurs more than once in one object. `path` leads from
// the document's top to that object: member names, and array indices in decimal.
struct DuplicateMember {
  std::vector<std::string> path;
  std::string name;
};

// A JSON document, with its duplicate members in document order (the value
// keeps the last of each).
struct JsonDocument {
  nlohmann::json value;
  std::vector<DuplicateMember> duplicates;
};
// None when the bytes are not JSON.
std::optional<JsonDocument> parse_json_document(std::span<const std::uint8_t> bytes);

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

  // The object form or the array of six values; the error is the reader's text.
  static std::expected<UpdateManifest, std::string> read(const JsonDocument& document);

  // The entry of the first platform key that fits.
  std::expected<PlatformEntry, std::string> platform_entry(const std::vector<std::string>& keys) const;
};

}  // namespace tavrin

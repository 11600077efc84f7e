#include "platform/update_manifest.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/update_endpoints.hpp"

namespace tavrin {
namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view field, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for `{}`", value.type_name(), expected, field);
}

// Absent and null are both "not given".
std::expected<std::optional<std::string>, std::string> optional_string(const json* value, std::string_view field) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(invalid_type(*value, field, "a string"));
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_url(const json* value, std::string_view field) {
  auto text = optional_string(value, field);
  if (!text || !*text) return text;
  if (auto url = read_url(**text); !url) return std::unexpected(url.error());
  return text;
}

std::expected<PlatformEntry, std::string> read_platform_entry(const json& value, const std::string& key) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, key, "a platform entry object"));
  const auto url = value.find("url");
  if (url == value.end()) return std::unexpected(std::string("missing field `url`"));
  if (!url->is_string()) return std::unexpected(invalid_type(*url, "url", "a string"));
  if (auto read = read_url(url->get<std::string>()); !read) return std::unexpected(read.error());
  const auto signature = value.find("signature");
  if (signature == value.end()) return std::unexpected(std::string("missing field `signature`"));
  if (!signature->is_string()) return std::unexpected(invalid_type(*signature, "signature", "a string"));
  return PlatformEntry{url->get<std::string>(), signature->get<std::string>()};
}

std::expected<std::optional<std::map<std::string, PlatformEntry>>, std::string> read_platforms(const json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_object()) return std::unexpected(invalid_type(*value, "platforms", "an object of platform entries"));
  std::map<std::string, PlatformEntry> platforms;
  for (const auto& [key, entry_value] : value->items()) {
    auto entry = read_platform_entry(entry_value, key);
    if (!entry) return std::unexpected(entry.error());
    platforms.emplace(key, std::move(*entry));
  }
  return platforms;
}

std::expected<SemanticVersion, std::string> read_version(const json* value, std::string_view field) {
  if (value == nullptr) return std::unexpected(std::string("missing field `version`"));
  if (!value->is_string()) return std::unexpected(invalid_type(*value, field, "a string"));
  std::string_view text = value->get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  return SemanticVersion::parse(text);
}

struct Fields {
  const json* version = nullptr;
  std::string_view version_field = "version";
  const json* notes = nullptr;
  const json* pub_date = nullptr;
  const json* platforms = nullptr;
  const json* url = nullptr;
  const json* signature = nullptr;
};

std::expected<Fields, std::string> manifest_fields(const json& value) {
  Fields fields;
  if (value.is_object()) {
    auto member = [&](const char* name) -> const json* {
      const auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    const json* version = member("version");
    const json* name = member("name");
    if (version != nullptr && name != nullptr) return std::unexpected(std::string("duplicate field `version`"));
    fields.version = version != nullptr ? version : name;
    fields.version_field = version != nullptr ? "version" : "name";
    fields.notes = member("notes");
    fields.pub_date = member("pub_date");
    fields.platforms = member("platforms");
    fields.url = member("url");
    fields.signature = member("signature");
    return fields;
  }
  if (value.is_array()) {
    if (value.size() != 6) {
      return std::unexpected(
          fmt::format("invalid length {}, expected an update manifest array of six values", value.size()));
    }
    fields.version = &value[0];
    fields.notes = &value[1];
    fields.pub_date = &value[2];
    fields.platforms = &value[3];
    fields.url = &value[4];
    fields.signature = &value[5];
    return fields;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected an update manifest", value.type_name()));
}

// The first duplicate that the manifest reader sees: one of a manifest member,
// of a platform key or of a platform entry member. Duplicates inside members
// that are ignored do not count.
std::optional<std::string> manifest_duplicate(const JsonDocument& document) {
  static const std::set<std::string> kManifestMembers = {"version",   "name", "notes",    "pub_date",
                                                         "platforms", "url",  "signature"};
  static const std::set<std::string> kEntryMembers = {"url", "signature"};
  const bool array_form = document.value.is_array();
  const std::string platforms = array_form ? "3" : "platforms";
  for (const auto& [path, name] : document.duplicates) {
    const bool counts = (path.empty() && !array_form && kManifestMembers.contains(name)) ||
                        (path.size() == 1 && path[0] == platforms) ||
                        (path.size() == 2 && path[0] == platforms && kEntryMembers.contains(name));
    if (counts) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JsonDocument> parse_json_document(std::span<const std::uint8_t> bytes) {
  struct Container {
    bool object;
    std::string token;  // its name or index inside its parent
    std::set<std::string> names;
    std::string last_name;
    std::size_t next_index = 0;
  };
  std::vector<Container> open;
  std::vector<DuplicateMember> duplicates;
  // The token of the value that starts now inside the innermost open container.
  const auto next_token = [&]() -> std::string {
    if (open.empty()) return {};
    Container& parent = open.back();
    return parent.object ? parent.last_name : std::to_string(parent.next_index++);
  };
  json::parser_callback_t note_duplicates = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        std::string token = next_token();
        open.push_back({event == json::parse_event_t::object_start, std::move(token), {}, {}, 0});
        break;
      }
      case json::parse_event_t::key: {
        Container& object = open.back();
        object.last_name = parsed.get<std::string>();
        if (!object.names.insert(object.last_name).second) {
          std::vector<std::string> path;
          for (std::size_t i = 1; i < open.size(); ++i) path.push_back(open[i].token);
          duplicates.push_back({std::move(path), object.last_name});
        }
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        open.pop_back();
        break;
      case json::parse_event_t::value:
        next_token();
        break;
    }
    return true;
  };
  json value = json::parse(bytes.begin(), bytes.end(), note_duplicates, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return JsonDocument{std::move(value), std::move(duplicates)};
}

std::expected<UpdateManifest, std::string> UpdateManifest::read(const JsonDocument& document) {
  if (auto duplicate = manifest_duplicate(document)) {
    return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  }
  auto fields = manifest_fields(document.value);
  if (!fields) return std::unexpected(fields.error());

  UpdateManifest manifest;
  auto version = read_version(fields->version, fields->version_field);
  if (!version) return std::unexpected(version.error());
  manifest.version = std::move(*version);

  auto notes = optional_string(fields->notes, "notes");
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(fields->pub_date, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date) {
    if (auto date = read_rfc3339(**pub_date); !date) {
      return std::unexpected(fmt::format("invalid value for `pub_date`: {}", date.error()));
    }
  }
  manifest.pub_date = std::move(*pub_date);

  auto platforms = read_platforms(fields->platforms);
  if (!platforms) return std::unexpected(platforms.error());
  manifest.platforms = std::move(*platforms);

  // The url is settled first, then the signature.
  auto url = optional_url(fields->url, "url");
  if (!url) return std::unexpected(url.error());
  manifest.url = std::move(*url);
  if (!manifest.platforms && !manifest.url) return std::unexpected(std::string(kFlatUrlMissing));

  auto signature = optional_string(fields->signature, "signature");
  if (!signature) return std::unexpected(signature.error());
  manifest.signature = std::move(*signature);
  if (!manifest.platforms && !manifest.signature) return std::unexpected(std::string(kFlatSignatureMissing));
  return manifest;
}

std::expected<PlatformEntry, std::string> UpdateManifest::platform_entry(const std::vector<std::string>& keys) const {
  if (!platforms) {
    // The flat form names one package for every platform.
    if (!keys.empty()) return PlatformEntry{*url, *signature};
  } else {
    for (const auto& key : keys) {
      if (const auto it = platforms->find(key); it != platforms->end()) return it->second;
    }
  }
  std::string list;
  for (const auto& key : keys) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", key);
  return std::unexpected(
      fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", list));
}

}  // namespace tavrin

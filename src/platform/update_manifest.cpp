#include "platform/update_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_codec.hpp"
#include "platform/update_endpoints.hpp"

namespace tavrin {
namespace {

using nlohmann::json;

// One member the manifest reader looks at: absent, or a text, or a value of
// another JSON type (named as the JSON reader names it).
struct Member {
  bool present = false;
  std::optional<std::string> text;
  std::string_view type;  // "string", "null", "number", ...
};

std::string invalid_type(std::string_view type, std::string_view field, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for `{}`", type, expected, field);
}

// Absent and null are both "not given".
std::expected<std::optional<std::string>, std::string> optional_string(const Member& member, std::string_view field) {
  if (!member.present || member.type == "null") return std::nullopt;
  if (!member.text) return std::unexpected(invalid_type(member.type, field, "a string"));
  return *member.text;
}

std::expected<std::optional<std::string>, std::string> optional_url(const Member& member, std::string_view field) {
  auto text = optional_string(member, field);
  if (!text || !*text) return text;
  if (auto url = read_url(**text); !url) return std::unexpected(url.error());
  return text;
}

std::expected<PlatformEntry, std::string> read_platform_entry(const Member& url, const Member& signature) {
  if (!url.present) return std::unexpected(std::string("missing field `url`"));
  if (!url.text) return std::unexpected(invalid_type(url.type, "url", "a string"));
  if (auto read = read_url(*url.text); !read) return std::unexpected(read.error());
  if (!signature.present) return std::unexpected(std::string("missing field `signature`"));
  if (!signature.text) return std::unexpected(invalid_type(signature.type, "signature", "a string"));
  return PlatformEntry{*url.text, *signature.text};
}

std::expected<SemanticVersion, std::string> read_version(const Member& member, std::string_view field) {
  if (!member.present) return std::unexpected(std::string("missing field `version`"));
  if (!member.text) return std::unexpected(invalid_type(member.type, field, "a string"));
  std::string_view text = *member.text;
  while (text.starts_with('v')) text.remove_prefix(1);
  return SemanticVersion::parse(text);
}

// Reads the manifest as the JSON reader hands out its values, keeping only
// the members that are read: the manifest's own, the platform entries and
// their url and signature. Everything else is checked as JSON and dropped.
// Duplicates count only among those members: a manifest member, a platform
// key, a member of a platform entry.
class ManifestReader : public nlohmann::json_sax<json> {
 public:
  // Both are reserved once, so they never move while they fill: the keys' texts
  // never outgrow the body, and a member takes at least five of its bytes.
  // Pages that are never written cost no memory.
  explicit ManifestReader(std::size_t body_size) {
    key_text_.reserve(body_size);
    platform_keys_.reserve(body_size / 5 + 1);
  }

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("boolean", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& value) override { return scalar("string", &value); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }

  bool start_object(std::size_t) override {
    switch (const Slot slot = take_slot()) {
      case Slot::Root:
        root_type_ = "object";
        open_.push_back({Frame::ManifestObject});
        break;
      case Slot::Platforms:
        platforms_ = {true, std::nullopt, "object"};
        open_.push_back({Frame::Platforms});
        break;
      case Slot::Entry:
        entry_url_ = {};
        entry_signature_ = {};
        entry_seen_ = {};
        open_.push_back({Frame::Entry});
        break;
      default:
        record(slot, "object", nullptr);
        open_.push_back({Frame::Ignored});
    }
    return true;
  }

  bool start_array(std::size_t) override {
    const Slot slot = take_slot();
    if (slot == Slot::Root) {
      root_type_ = "array";
      open_.push_back({Frame::ManifestArray});
    } else {
      record(slot, "array", nullptr);
      open_.push_back({Frame::Ignored});
    }
    return true;
  }

  bool key(string_t& name) override {
    ++order_;
    Open& top = open_.back();
    if (top.frame == Frame::ManifestObject) {
      static constexpr std::array<std::pair<std::string_view, Slot>, 7> kMembers = {{
          {"version", Slot::Version},
          {"name", Slot::Name},
          {"notes", Slot::Notes},
          {"pub_date", Slot::PubDate},
          {"platforms", Slot::Platforms},
          {"url", Slot::Url},
          {"signature", Slot::Signature},
      }};
      top.next = Slot::Ignored;
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (name != kMembers[i].first) continue;
        if (manifest_seen_[i]) {
          duplicate(kMembers[i].first);
          // A second platforms object cannot change the outcome: it is not read.
          if (kMembers[i].second == Slot::Platforms) break;
        }
        manifest_seen_[i] = true;
        top.next = kMembers[i].second;
      }
    } else if (top.frame == Frame::Platforms) {
      entry_key_ = {static_cast<std::uint32_t>(key_text_.size()), static_cast<std::uint32_t>(name.size()), order_};
      key_text_ += name;
      platform_keys_.push_back(entry_key_);
      top.next = Slot::Entry;
    } else if (top.frame == Frame::Entry) {
      top.next = Slot::Ignored;
      if (name == "url" || name == "signature") {
        const bool is_url = name == "url";
        bool& seen = is_url ? entry_seen_.first : entry_seen_.second;
        if (seen) duplicate(is_url ? "url" : "signature");
        seen = true;
        top.next = is_url ? Slot::EntryUrl : Slot::EntrySignature;
      }
    }
    return true;
  }

  bool end_object() override {
    const Frame frame = open_.back().frame;
    open_.pop_back();
    if (frame == Frame::Entry) finish_entry(read_platform_entry(entry_url_, entry_signature_));
    return true;
  }

  bool end_array() override {
    if (open_.back().frame == Frame::ManifestArray) array_length_ = open_.back().index;
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The manifest, once the whole body was read as JSON.
  std::expected<UpdateManifest, std::string> manifest() {
    if (auto duplicate = first_duplicate()) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    std::string_view version_field = "version";
    const Member* version = &version_;
    if (root_type_ == "object") {
      if (version_.present && name_.present) return std::unexpected(std::string("duplicate field `version`"));
      if (!version_.present) {
        version = &name_;
        version_field = "name";
      }
    } else if (root_type_ == "array") {
      if (array_length_ != 6) {
        return std::unexpected(
            fmt::format("invalid length {}, expected an update manifest array of six values", array_length_));
      }
    } else {
      return std::unexpected(fmt::format("invalid type: {}, expected an update manifest", root_type_));
    }

    UpdateManifest manifest;
    auto read = read_version(*version, version_field);
    if (!read) return std::unexpected(read.error());
    manifest.version = std::move(*read);

    auto notes = optional_string(notes_, "notes");
    if (!notes) return std::unexpected(notes.error());
    manifest.notes = std::move(*notes);

    auto pub_date = optional_string(pub_date_, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    if (*pub_date) {
      if (auto date = read_rfc3339(**pub_date); !date) {
        return std::unexpected(fmt::format("invalid value for `pub_date`: {}", date.error()));
      }
    }
    manifest.pub_date = std::move(*pub_date);

    if (platforms_.present && platforms_.type != "null") {
      if (platforms_.type != "object") {
        return std::unexpected(invalid_type(platforms_.type, "platforms", "an object of platform entries"));
      }
      if (entry_error_) return std::unexpected(entry_error_->second);
      manifest.platforms = std::move(entries_);
    }

    // The url is settled first, then the signature.
    auto url = optional_url(url_, "url");
    if (!url) return std::unexpected(url.error());
    manifest.url = std::move(*url);
    if (!manifest.platforms && !manifest.url) return std::unexpected(std::string(kFlatUrlMissing));

    auto signature = optional_string(signature_, "signature");
    if (!signature) return std::unexpected(signature.error());
    manifest.signature = std::move(*signature);
    if (!manifest.platforms && !manifest.signature) return std::unexpected(std::string(kFlatSignatureMissing));
    return manifest;
  }

 private:
  // Where a value goes.
  enum class Slot : std::uint8_t {
    Ignored, Root, Version, Name, Notes, PubDate, Platforms, Url, Signature, Entry, EntryUrl, EntrySignature
  };
  enum class Frame : std::uint8_t { Ignored, ManifestObject, ManifestArray, Platforms, Entry };
  struct Open {
    Frame frame;
    Slot next = Slot::Ignored;  // of the value after the last key
    std::size_t index = 0;      // of the next element of an array
  };
  // A platform key: its text in key_text_, and its place in the document.
  struct KeyRecord {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t order;
  };

  // The slot of the value that starts now.
  Slot take_slot() {
    if (open_.empty()) return Slot::Root;
    Open& top = open_.back();
    if (top.frame == Frame::ManifestArray) {
      static constexpr std::array<Slot, 6> kByIndex = {Slot::Version, Slot::Notes, Slot::PubDate,
                                                       Slot::Platforms, Slot::Url, Slot::Signature};
      const std::size_t index = top.index++;
      return index < kByIndex.size() ? kByIndex[index] : Slot::Ignored;
    }
    return top.frame == Frame::Ignored ? Slot::Ignored : top.next;
  }

  bool scalar(std::string_view type, string_t* text) {
    const Slot slot = take_slot();
    if (slot == Slot::Root) {
      root_type_ = type;
    } else {
      record(slot, type, text);
    }
    return true;
  }

  // A value that is not a container the reader enters.
  void record(Slot slot, std::string_view type, string_t* text) {
    Member member{true, text != nullptr ? std::optional<std::string>(std::move(*text)) : std::nullopt, type};
    switch (slot) {
      case Slot::Version: version_ = std::move(member); break;
      case Slot::Name: name_ = std::move(member); break;
      case Slot::Notes: notes_ = std::move(member); break;
      case Slot::PubDate: pub_date_ = std::move(member); break;
      case Slot::Platforms: platforms_ = {true, std::nullopt, type}; break;
      case Slot::Url: url_ = std::move(member); break;
      case Slot::Signature: signature_ = std::move(member); break;
      case Slot::EntryUrl: entry_url_ = std::move(member); break;
      case Slot::EntrySignature: entry_signature_ = std::move(member); break;
      case Slot::Entry:
        finish_entry(std::unexpected(invalid_type(type, entry_key(), "a platform entry object")));
        break;
      case Slot::Root:
      case Slot::Ignored: break;
    }
  }

  std::string_view entry_key() const { return std::string_view(key_text_).substr(entry_key_.offset, entry_key_.size); }

  // Entries are read in the order of their keys; the first that fails is the
  // error, and once there is one the valid entries are no longer kept.
  void finish_entry(std::expected<PlatformEntry, std::string> entry) {
    const std::string_view key = entry_key();
    if (!entry) {
      if (!entry_error_ || key < entry_error_->first) {
        entry_error_.emplace(std::string(key), std::move(entry.error()));
        entries_.clear();
      }
    } else if (!entry_error_) {
      entries_.emplace(std::string(key), std::move(*entry));
    }
  }

  void duplicate(std::string_view name) {
    if (!duplicate_ || order_ < duplicate_->first) duplicate_.emplace(order_, std::string(name));
  }

  // The duplicate that comes first in the document: the platform keys are
  // sorted once at the end instead of being held in a set while reading.
  std::optional<std::string> first_duplicate() {
    const auto text = [&](const KeyRecord& r) { return std::string_view(key_text_).substr(r.offset, r.size); };
    std::sort(platform_keys_.begin(), platform_keys_.end(), [&](const KeyRecord& a, const KeyRecord& b) {
      const auto ta = text(a), tb = text(b);
      return ta != tb ? ta < tb : a.order < b.order;
    });
    for (std::size_t i = 1; i < platform_keys_.size(); ++i) {
      const KeyRecord& again = platform_keys_[i];
      if (text(again) != text(platform_keys_[i - 1])) continue;
      if (!duplicate_ || again.order < duplicate_->first) duplicate_.emplace(again.order, std::string(text(again)));
    }
    if (!duplicate_) return std::nullopt;
    return duplicate_->second;
  }

  std::vector<Open> open_;
  std::uint32_t order_ = 0;  // of the last key
  std::string_view root_type_;
  std::size_t array_length_ = 0;
  std::array<bool, 7> manifest_seen_{};
  Member version_, name_, notes_, pub_date_, platforms_, url_, signature_;
  // The platform keys' texts, one after another; they never outgrow the body.
  std::string key_text_;
  std::vector<KeyRecord> platform_keys_;
  KeyRecord entry_key_{};
  Member entry_url_, entry_signature_;
  std::pair<bool, bool> entry_seen_;
  std::map<std::string, PlatformEntry> entries_;
  std::optional<std::pair<std::string, std::string>> entry_error_;  // key, error
  std::optional<std::pair<std::uint32_t, std::string>> duplicate_;  // order, name
};

}  // namespace

std::optional<std::expected<UpdateManifest, std::string>> UpdateManifest::read(std::span<const std::uint8_t> body) {
  // The depth is checked first: the reader holds a frame per open container.
  if (JsonCodec::nesting_error(body)) return std::nullopt;
  ManifestReader reader(body.size());
  if (!json::sax_parse(body.begin(), body.end(), &reader)) return std::nullopt;
  return reader.manifest();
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

#include "platform/self_updater.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/file_system.hpp"
#include "platform/http_client.hpp"
#include "platform/minisign.hpp"
#include "platform/utf8.hpp"
#include "platform/zip_archive.hpp"

namespace tavrin {
namespace {

using nlohmann::json;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Control characters, "+" and every byte outside ASCII.
std::string percent_encode_version(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F || ch == '+') {
      out += fmt::format("%{:02X}", b);
    } else {
      out += ch;
    }
  }
  return out;
}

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

// The RFC 3339 date reader.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  std::expected<void, std::string> read() {
    int year, month, day, hour, minute, second;
    if (!number(4, year, "year") || !literal('-') || !number(2, month, "month") || !literal('-') ||
        !number(2, day, "day")) {
      return fail();
    }
    if (month < 1 || month > 12) return component("month");
    if (day < 1 || day > days_in_month(year, month)) return component("day");
    if (pos_ == text_.size()) return std::unexpected(std::string("premature end of input: the time is missing"));
    if (text_[pos_] != 'T' && text_[pos_] != 't') {
      return std::unexpected(std::string("expected `T` between the date and the time"));
    }
    ++pos_;
    if (!number(2, hour, "hour") || !literal(':') || !number(2, minute, "minute") || !literal(':') ||
        !number(2, second, "second")) {
      return fail();
    }
    if (hour > 23) return component("hour");
    if (minute > 59) return component("minute");
    if (second > 60) return component("second");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == start) return component("subsecond");
    }
    if (pos_ == text_.size()) return std::unexpected(std::string("premature end of input: the offset is missing"));
    if (text_[pos_] == 'Z' || text_[pos_] == 'z') {
      ++pos_;
    } else if (text_[pos_] == '+' || text_[pos_] == '-') {
      ++pos_;
      int offset_hour, offset_minute;
      if (!number(2, offset_hour, "offset hour") || !literal(':') || !number(2, offset_minute, "offset minute")) {
        return fail();
      }
      if (offset_hour > 23) return component("offset hour");
      if (offset_minute > 59) return component("offset minute");
    } else {
      return component("offset");
    }
    if (pos_ != text_.size()) return std::unexpected(std::string("unexpected trailing characters"));
    return {};
  }

 private:
  static int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
  }

  bool number(int digits, int& out, const char* name) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= text_.size()) {
        error_ = "premature end of input";
        return false;
      }
      if (!is_digit(text_[pos_])) {
        error_ = fmt::format("the `{}` component could not be parsed", name);
        return false;
      }
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  bool literal(char c) {
    if (pos_ >= text_.size()) {
      error_ = "premature end of input";
      return false;
    }
    if (text_[pos_] != c) {
      error_ = fmt::format("expected `{}`", c);
      return false;
    }
    ++pos_;
    return true;
  }

  std::expected<void, std::string> fail() const { return std::unexpected(error_); }
  static std::expected<void, std::string> component(std::string_view name) {
    return std::unexpected(fmt::format("the `{}` component is out of range", name));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, ' ');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

std::filesystem::path msiexec_path() {
  const char* root = std::getenv("SYSTEMROOT");
  if (root == nullptr || !is_utf8(root)) return "msiexec.exe";
  return std::string(root) + "\\System32\\msiexec.exe";
}

}  // namespace

std::expected<void, std::string> read_url(std::string_view text) {
  const auto colon = text.find(':');
  const auto scheme_ok = [&] {
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
      return false;
    }
    return std::all_of(text.begin(), text.begin() + colon, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
  };
  if (!scheme_ok()) return std::unexpected(std::string("relative URL without a base"));
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp") return {};

  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid port number"));
      port = after.substr(1);
    }
  } else if (const auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || std::strchr("<>^|%", c) != nullptr) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit) || std::stoul(std::string(port)) > 65535) {
      return std::unexpected(std::string("invalid port number"));
    }
  }
  return {};
}

std::expected<void, std::string> read_rfc3339(std::string_view text) { return DateReader(text).read(); }

std::expected<void, std::string> check_updater_endpoints(const UpdaterConfig& settings) {
  for (const auto& endpoint : settings.endpoints) {
    if (auto url = read_url(endpoint); !url) return std::unexpected(url.error());
    std::string scheme = endpoint.substr(0, endpoint.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "https") return std::unexpected(std::string(kInsecureEndpoint));
  }
  return {};
}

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

std::vector<std::string> platform_keys(const UpdaterTarget& target) {
  std::vector<std::string> keys;
  if (!target.installer_kind.empty()) {
    keys.push_back(fmt::format("{}-{}-{}", target.os, target.arch, target.installer_kind));
  }
  keys.push_back(fmt::format("{}-{}", target.os, target.arch));
  return keys;
}

std::expected<std::string, std::string> endpoint_url(std::string_view endpoint, std::string_view current_version,
                                                     const UpdaterTarget& target) {
  const std::string version = percent_encode_version(current_version);
  const std::string bundle_type = target.installer_kind.empty() ? "unknown" : target.installer_kind;
  std::string url(endpoint);
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", target.os);
  replace_all(url, "%7B%7Barch%7D%7D", target.arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", target.os);
  replace_all(url, "{{arch}}", target.arch);
  replace_all(url, "{{bundle_type}}", bundle_type);
  if (auto read = read_url(url); !read) return std::unexpected(read.error());
  return url;
}

HttpHeaders with_default_accept(const HttpHeaders& configured, std::string_view accept) {
  const auto is_accept = [](const std::pair<std::string, std::string>& header) {
    std::string name = header.first;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "accept";
  };
  HttpHeaders headers = configured;
  if (std::none_of(headers.begin(), headers.end(), is_accept)) headers.emplace_back("Accept", accept);
  return headers;
}

std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> package) {
  const auto starts_with = [&](std::initializer_list<std::uint8_t> prefix) {
    return package.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), package.begin());
  };
  if (starts_with({0x50, 0x4B, 0x03, 0x04}) || starts_with({0x50, 0x4B, 0x05, 0x06}) ||
      starts_with({0x50, 0x4B, 0x07, 0x08}) || starts_with({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) {
    return PackageKind::Zip;
  }
  if (starts_with({'M', 'Z'})) return PackageKind::SetupProgram;
  if (starts_with({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::WindowsInstaller;
  return std::unexpected(std::string(kInvalidBinaryFormat));
}

std::string escape_installer_property_argument(std::string_view argument) {
  std::string arg = lossy_utf8(argument);
  if (arg.empty()) return R"("""")";
  if (arg.find_first_of(" \"") == std::string::npos) return arg;
  replace_all(arg, "\"", R"("""")");
  if (const auto equals = arg.find('='); arg.starts_with('-') && equals != std::string::npos) {
    return arg.substr(0, equals + 1) + R"("")" + arg.substr(equals + 1) + R"("")";
  }
  return R"("")" + arg + R"("")";
}

InstallerCommand installer_command(PackageKind kind, const std::filesystem::path& installer, WindowsInstallMode mode,
                                   const std::vector<std::string>& process_args,
                                   const std::vector<std::string>& installer_args) {
  InstallerCommand command;
  if (kind == PackageKind::WindowsInstaller) {
    command.program = msiexec_path();
    command.args = {"/i", "\"" + installer.string() + "\""};
    switch (mode) {
      case WindowsInstallMode::Passive:
        command.args.push_back("/passive");
        break;
      case WindowsInstallMode::Quiet:
        command.args.push_back("/quiet");
        break;
      case WindowsInstallMode::BasicUi:
        command.args.push_back("/qb+");
        break;
    }
    command.args.push_back("/promptrestart");
    command.args.insert(command.args.end(), installer_args.begin(), installer_args.end());
    command.args.push_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> escaped;
    for (const auto& arg : process_args) escaped.push_back(escape_installer_property_argument(arg));
    command.args.push_back("LAUNCHAPPARGS=\"" + join_parameters(escaped) + "\"");
    return command;
  }
  command.program = installer;
  switch (mode) {
    case WindowsInstallMode::Passive:
      command.args = {"/P", "/R"};
      break;
    case WindowsInstallMode::Quiet:
      command.args = {"/S", "/R"};
      break;
    case WindowsInstallMode::BasicUi:
      break;
  }
  command.args.push_back("/UPDATE");
  command.args.push_back("/ARGS");
  command.args.insert(command.args.end(), process_args.begin(), process_args.end());
  command.args.insert(command.args.end(), installer_args.begin(), installer_args.end());
  return command;
}

std::string join_parameters(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

std::expected<SelfUpdater, std::string> SelfUpdater::open(const ShellHandle& app) {
  const UpdaterConfig& settings = app.config().updater;
  if (settings.endpoints.empty()) return std::unexpected(std::string(kNoEndpoints));
  if (auto secure = check_updater_endpoints(settings); !secure) return std::unexpected(secure.error());
  auto current = SemanticVersion::parse(app.config().version);
  if (!current) return std::unexpected(current.error());
  if (app.executable().parent_path().empty()) return std::unexpected(std::string(kNoExtractPath));
  return SelfUpdater(app, std::move(*current));
}

std::expected<std::optional<AvailableRelease>, std::string> SelfUpdater::check() const {
  const UpdaterTarget& target = app_.updater_target();
  const std::string current_text = app_.config().version;
  const HttpHeaders headers = with_default_accept(headers_, "application/json");

  std::optional<std::string> remembered;
  std::optional<UpdateManifest> manifest;
  json received;
  for (const auto& endpoint : app_.config().updater.endpoints) {
    auto url = endpoint_url(endpoint, current_text, target);
    if (!url) return std::unexpected(url.error());
    auto client = HttpClient::create({.user_agent = std::string(kUpdaterUserAgent), .max_body_bytes = kManifestMaxBytes});
    if (!client) return std::unexpected(client.error());
    auto response = client->get(*url, headers);
    if (!response) {
      remembered = response.error();
      continue;
    }
    const int status = response->status();
    if (status == 204) return std::nullopt;
    if (!is_2xx(status)) continue;
    auto body = response->bytes();
    if (!body) return std::unexpected(body.error());
    auto document = parse_json_document(*body);
    if (!document) return std::unexpected(http_error_text(kDecodeError, response->url()));
    auto read = UpdateManifest::read(*document);
    if (!read) {
      remembered = read.error();
      continue;
    }
    remembered.reset();
    manifest = std::move(*read);
    received = std::move(document->value);
    break;
  }
  if (remembered) return std::unexpected(*remembered);
  if (!manifest) return std::unexpected(std::string(kNoValidReleaseJson));

  const bool newer = SemanticVersion::compare(manifest->version, current_version_) > 0;
  // The entry is chosen for every manifest, so a manifest without one fails even when not newer.
  auto entry = manifest->platform_entry(platform_keys(target));
  if (!entry) return std::unexpected(entry.error());
  if (!newer) return std::nullopt;
  return AvailableRelease(manifest->version, current_text, std::move(*entry), manifest->notes, manifest->pub_date,
                          std::move(received));
}

std::expected<std::filesystem::path, std::string> SelfUpdater::make_working_folder(const std::string& version) const {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto folder = temp / fmt::format("{}-{}-updater-{}", app_.config().product_name, version, random_suffix());
    // Only this user may put files where the installer will be started from.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  }
  return std::unexpected(fmt::format("{}: {}", temp.string(), std::strerror(EEXIST)));
}

std::expected<void, std::string> SelfUpdater::install(const AvailableRelease& release) const {
  auto client = HttpClient::create({.user_agent = std::string(kUpdaterUserAgent)});
  if (!client) return std::unexpected(client.error());
  auto response = client->get(release.download_url(), with_default_accept(headers_, "application/octet-stream"));
  if (!response) return std::unexpected(response.error());
  if (!is_2xx(response->status())) {
    return std::unexpected(fmt::format("`Download request failed with status: {}`", status_text(response->status())));
  }
  auto package = response->bytes();
  if (!package) return std::unexpected(package.error());

  const UpdaterConfig& settings = app_.config().updater;
  if (auto verified = minisign::verify(*package, settings.pubkey, release.signature()); !verified) {
    return std::unexpected(verified.error());
  }
  auto kind = package_kind(*package);
  if (!kind) return std::unexpected(kind.error());

  const std::string version = release.version();
  auto folder = make_working_folder(version);
  if (!folder) return std::unexpected(folder.error());

  std::filesystem::path installer;
  if (*kind == PackageKind::Zip) {
    if (auto extracted = extract_zip(*package, *folder); !extracted) return std::unexpected(extracted.error());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".exe") || name.ends_with(".msi")) {
        installer = it->path();
        kind = name.ends_with(".exe") ? PackageKind::SetupProgram : PackageKind::WindowsInstaller;
        break;
      }
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", folder->string(), ec.message()));
    if (installer.empty()) return std::unexpected(std::string(kBinaryNotInArchive));
  } else {
    const char* extension = *kind == PackageKind::SetupProgram ? ".exe" : ".msi";
    installer = *folder / fmt::format("{}-{}-installer{}", app_.config().product_name, version, extension);
    if (auto written = FileSystem::write_file(installer, *package); !written) {
      return std::unexpected(fmt::format("{}: {}", installer.string(), written.error()));
    }
  }

#ifndef _WIN32
  std::error_code ec;
  std::filesystem::permissions(installer,
                               std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", installer.string(), ec.message()));
#endif

  const auto& args = app_.args();
  const std::vector<std::string> process_args(args.empty() ? args.end() : args.begin() + 1, args.end());
  const InstallerCommand command =
      installer_command(*kind, installer, settings.install_mode, process_args, settings.installer_args);

  app_.host().pre_exit();
  app_.host().start_detached(command.program, command.args);
  app_.host().end_process(0);
  return {};
}

}  // namespace tavrin

/*
 * Checks updater URLs and dates as plain text and builds what a manifest request needs, keeping no
 * state between calls. read_url is the shared gate: check_updater_endpoints runs it on each
 * configured endpoint before looking for https, and endpoint_url runs it again once the variables
 * are filled in. The readers only accept or refuse, so callers keep the original text, and a
 * refusal comes back as a message in std::expected.
 */
#include "platform/update_endpoints.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace tavrin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: find would match at every position and the loop
// would not end.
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
    // Unsigned, so that byte 0xC3 is written as %C3 and not as a negative number. "1.2.0+5"
    // becomes "1.2.0%2B5"; a bare plus is often decoded as a space in a query.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F || ch == '+') {
      out += fmt::format("%{:02X}", b);
    } else {
      out += ch;
    }
  }
  return out;
}

// The RFC 3339 date reader.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Walks the text once from left to right through pos_, which is not reset, so one reader serves
  // one call. Each && chain stops at its first failure, leaving that failure's message in error_
  // for fail().
  std::expected<void, std::string> read() {
    int year, month, day, hour, minute, second;
    if (!number(4, year, "year") || !literal('-') || !number(2, month, "month") || !literal('-') ||
        !number(2, day, "day")) {
      return fail();
    }
    // The month must be checked before the day, because days_in_month uses it as an array index.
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
    // 60 is let through for leap seconds, whatever the hour and minute.
    if (second > 60) return component("second");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // At least one digit must follow the dot, with no upper limit: "10:00:00.Z" fails here,
      // "10:00:00.123456789Z" passes.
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
    // By this rule 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
  }

  // Takes exactly the given count of digits, so "7-" fails as a two-digit month. Callers ask for
  // at most four, which keeps the int far from overflow.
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

  // Meaningful only after number or literal returned false; until then error_ is empty.
  std::expected<void, std::string> fail() const { return std::unexpected(error_); }
  static std::expected<void, std::string> component(std::string_view name) {
    return std::unexpected(fmt::format("the `{}` component is out of range", name));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Splits off scheme, authority, user info, host and port in that order. An authority of
// "u@host:8443" first loses "u@", then splits at the last colon into "host" and "8443".
std::expected<void, std::string> read_url(std::string_view text) {
  const auto colon = text.find(':');
  const auto scheme_ok = [&] {
    // A missing colon has to be ruled out first, since the range below ends at that position.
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
  // Any other scheme, such as "mailto", is accepted here with nothing after its colon examined;
  // check_updater_endpoints refuses it by its own test.
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp") return {};

  // Any number of slashes or backslashes may follow the scheme, even none.
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last "@" ends the user info, so "a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8080" gives
  // host "[::1]" and port "8080".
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
  // Braces are not refused, so a configured endpoint may still carry "{{arch}}" in its host when
  // it is checked unfilled.
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || std::strchr("<>^|%", c) != nullptr) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  // "host:" with nothing after the colon counts as having no port.
  if (!port.empty()) {
    // Length and digits are tested before std::stoul, which therefore cannot throw; "70000" gets
    // that far and fails on the range.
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
    // read_url has succeeded, so a colon exists and the text before it is the scheme. Lowercasing
    // lets "HTTPS" pass.
    std::string scheme = endpoint.substr(0, endpoint.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "https") return std::unexpected(std::string(kInsecureEndpoint));
  }
  return {};
}

// The order matters: UpdateManifest::platform_entry returns the first key it finds, so an entry
// for the installer kind wins over the general one.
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
  // Unlike platform_keys, which leaves out an unknown kind, the URL gets a word in its place.
  const std::string bundle_type = target.installer_kind.empty() ? "unknown" : target.installer_kind;
  std::string url(endpoint);
  // These four patterns are the same variables with their braces percent-encoded, matched in
  // uppercase hex only. For windows on x86_64, "/{{target}}/{{arch}}" becomes "/windows/x86_64".
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", target.os);
  replace_all(url, "%7B%7Barch%7D%7D", target.arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", target.os);
  replace_all(url, "{{arch}}", target.arch);
  replace_all(url, "{{bundle_type}}", bundle_type);
  // The filled-in values can alter the host or port, so an earlier check of the endpoint does not
  // cover the result.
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
  // A configured "accept" in any letter case wins, even with an empty value.
  if (std::none_of(headers.begin(), headers.end(), is_accept)) headers.emplace_back("Accept", accept);
  return headers;
}

}  // namespace tavrin

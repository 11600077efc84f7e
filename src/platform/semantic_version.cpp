/*
 * Parses semantic versions strictly, orders them and writes them back as text. Parsing cuts off
 * build metadata and pre-release first, reads three numbers from what is left, then checks the
 * identifier lists. Identifiers are stored as text, so comparison decides again for each pair
 * whether it is numeric, and to_string gives back the text that was parsed. Comparison returns -1,
 * 0 or 1 and, unlike the precedence rules of the standard, lets build metadata break ties.
 */
#include "platform/semantic_version.hpp"

#include <charconv>

namespace tavrin {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return std::unexpected(std::string("empty ") + std::string(what) + " version number");
  if (!is_digits(part))
    return std::unexpected("invalid character in " + std::string(what) + " version number: \"" + std::string(part) + "\"");
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Only digits reach this point, so the one failure left is overflow, as with
  // 18446744073709551616, one above the largest value.
  if (ec != std::errc() || ptr != part.data() + part.size())
    return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
  return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool pre) {
  std::vector<std::string> ids;
  const char* what = pre ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Covers an empty text as well as a leading, doubled or trailing dot: after "rc." the next
    // search starts at the end of the text and finds an empty segment.
    if (id.empty()) return std::unexpected(std::string("empty identifier segment in ") + what);
    for (char c : id)
      if (!is_identifier_char(c))
        return std::unexpected(std::string("unexpected character '") + c + "' in " + what + " identifier");
    // Pre-release "01" is refused, while "0" and "01a" pass. In build metadata "01" is allowed,
    // which is why the comparison has to cope with leading zeros.
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected("invalid leading zero in pre-release identifier");
    if (pre && is_digits(id)) {
      // The value serves only as a range check; the identifier is kept as text.
      std::uint64_t v;
      auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
      if (ec != std::errc()) return std::unexpected("value of pre-release identifier exceeds u64::MAX");
    }
    ids.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ids;
}

// Numeric identifiers by value; numeric below alphanumeric; alphanumeric by bytes;
// at equal prefixes the longer list is greater.
int compare_numeric_text(std::string_view a, std::string_view b) {
  // Leading zeros only occur in build metadata; ignore them, then the shorter text is lower.
  auto strip = [](std::string_view s) {
    // Stops before the last character, so "000" becomes "0" and not an empty text.
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  std::string_view sa = strip(a), sb = strip(b);
  // With the zeros gone, more digits means a larger number: "9" is below "10". No conversion takes
  // place, so build numbers beyond 64 bits compare correctly too.
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
  // Equal values are told apart by their zeros, "1" below "01", so that only identical texts
  // compare as equal.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// The first differing pair decides. For rc.2 and rc.10 the first pair is equal and the second
// compares 2 with 10 as numbers, where a comparison by bytes would put 10 first.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = is_digits(a[i]), nb = is_digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_numeric_text(a[i], b[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  SemanticVersion v;
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  // The plus must be cut before the dash, since build metadata may contain dashes: 1.0.0+a-b would
  // otherwise seem to have a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected(std::string("unexpected end of input while parsing ") + names[i + 1] + " version number");
    auto n = parse_number(part, names[i]);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  // The flag records that the dash was there. With an emptiness test on the text, "1.2.3-" would
  // pass as 1.2.3; this way parse_identifiers refuses it.
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

int SemanticVersion::compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // At equal numbers a version without a pre-release is the higher one: 1.0.0 is above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata decides last; no build metadata sorts below any.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier brings the dash and the later ones a dot, so an empty list adds nothing.
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i ? "." : "+") + build[i];
  return s;
}

}  // namespace tavrin

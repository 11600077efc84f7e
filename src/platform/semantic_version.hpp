#pragma once
// Semantic Versioning 2.0.0 texts and their total order, in which build
// metadata takes part as the last tie-break (1.0.0 < 1.0.0+1 < 1.0.0+2).
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // The whole text must have the form; the error describes the fault.
  static std::expected<SemanticVersion, std::string> parse(std::string_view text);

  // -1, 0 or 1.
  static int compare(const SemanticVersion& a, const SemanticVersion& b);

  // The normal form: MAJOR.MINOR.PATCH[-pre][+build].
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    return compare(a, b) <=> 0;
  }
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) { return compare(a, b) == 0; }
};

}  // namespace tavrin

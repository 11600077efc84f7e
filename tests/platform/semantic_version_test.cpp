/*
 * Pins down which texts parse as a version, how the parts are held, and how two parsed versions
 * compare. Parsing comes first in each test, since comparison works on parsed values.
 */
#include "platform/semantic_version.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Only dots split identifiers, so x-y stays whole, and 007 keeps its zeros because identifiers are
// held as text. The last check uses 2^64 - 1, the largest 64-bit number; one more is refused in
// the next test.
TEST(SemanticVersion, ParsesTheWholeForm) {
  auto v = SemanticVersion::parse("1.22.333-beta.11.x-y+build.007");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "11", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(v->to_string(), "1.22.333-beta.11.x-y+build.007");
  EXPECT_TRUE(SemanticVersion::parse("18446744073709551615.0.0"));
}

TEST(SemanticVersion, RefusesTextsOutsideTheForm) {
  for (const char* text : {"", "1.2", "1", "v1.0.0", "=1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.02.0", "1.0.00",
                           "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b", "1.0.0+a..b", "1.0.0-a_b", "1.0.0+é",
                           "18446744073709551616.0.0", "1.0.0.0", "1.a.0", "-1.0.0"}) {
    EXPECT_FALSE(SemanticVersion::parse(text)) << '"' << text << '"';
  }
  // Leading zeros are allowed in build metadata.
  EXPECT_TRUE(SemanticVersion::parse("1.0.0+001"));
}

// Numeric identifiers compare by value, so 2 comes before 10, and they rank below words. Unlike
// Semantic Versioning precedence, build metadata counts here: +0 is below +00, which is below +1.
TEST(SemanticVersion, TotalOrderWithBuildMetadataLast) {
  // Each text is lower than the next.
  const char* ascending[] = {"0.0.0",         "0.0.1",          "1.0.0-1",      "1.0.0-2",       "1.0.0-10",
                             "1.0.0-alpha",   "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",        "1.0.0+0",       "1.0.0+00",
                             "1.0.0+1",       "1.0.0+2",        "1.0.0+10",     "1.0.0+10.a",    "1.0.0+a",
                             "1.0.0+b",       "1.2.0",          "1.9.0",        "1.10.0",        "2.0.0"};
  // Only neighbours are compared, so a new text must go exactly where it ranks.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemanticVersion::parse(ascending[i]);
    auto b = SemanticVersion::parse(ascending[i + 1]);
    // Stops before a failed parse is dereferenced below.
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    // The results must be exactly -1, 1 and 0, not merely of the right sign.
    EXPECT_EQ(SemanticVersion::compare(*a, *b), -1) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(SemanticVersion::compare(*b, *a), 1) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(SemanticVersion::compare(*a, *a), 0) << ascending[i];
  }
}

}  // namespace
}  // namespace tavrin

/*
 * Checks which commands a page may call and which links it may open. A table of window label, page
 * origin and command name goes through check_command() with page_grant(), and each refusal must
 * match its full text. Two more tests look at the grant itself, one at its list of allowed names
 * and one at its URL scope. The last test gives the wildcard matcher patterns of its own,
 * independent of the grant.
 */
#include <gtest/gtest.h>

#include "config/page_grant.hpp"

namespace tavrin {
namespace {

// The rows expect two sets of rules. A prefixed name such as store:set passes only when it is
// granted and comes from a local page in the window labelled main. A name without a prefix passes
// from a local page in either window, even when no such command exists, because the dispatcher
// answers that later. From a remote page both kinds are refused.
struct GrantCase {
  const char* what;
  const char* window;
  PageOrigin origin;
  const char* command;
  const char* refusal;  // nullptr: passes
};

class GrantDecision : public testing::TestWithParam<GrantCase> {};

TEST_P(GrantDecision, PassesOrRefusesWithTheAclText) {
  const auto& c = GetParam();
  const auto result = check_command(page_grant(), c.window, c.origin, c.command);
  if (c.refusal == nullptr) {
    // The streamed error() is evaluated only when the expectation fails, which is exactly when
    // there is an error to read.
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    // This has to be ASSERT: error() may be read only when there is no value, so the test must
    // stop here otherwise.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrantDecision,
    testing::Values(
        GrantCase{"core command used by the page", "main", PageOrigin::local, "app:version", nullptr},
        GrantCase{"subscribe", "main", PageOrigin::local, "event:listen", nullptr},
        GrantCase{"unsubscribe", "main", PageOrigin::local, "event:unlisten", nullptr},
        GrantCase{"window query", "main", PageOrigin::local, "window:is_visible", nullptr},
        GrantCase{"store component", "main", PageOrigin::local, "store:set", nullptr},
        GrantCase{"notification component", "main", PageOrigin::local, "notification:notify", nullptr},
        GrantCase{"autostart component", "main", PageOrigin::local, "autostart:enable", nullptr},
        GrantCase{"updater component", "main", PageOrigin::local, "updater:download_and_install", nullptr},
        GrantCase{"opener component", "main", PageOrigin::local, "opener:open_url", nullptr},
        GrantCase{"hiding the window", "main", PageOrigin::local, "window:hide",
                  "Command window:hide not allowed by ACL"},
        GrantCase{"closing the window", "main", PageOrigin::local, "window:close",
                  "Command window:close not allowed by ACL"},
        GrantCase{"resizing the window", "main", PageOrigin::local, "window:set_size",
                  "Command window:set_size not allowed by ACL"},
        GrantCase{"component form not in the grant", "main", PageOrigin::local, "store:nonexistent",
                  "Command store:nonexistent not allowed by ACL"},
        GrantCase{"case differs", "main", PageOrigin::local, "APP:version", "Command APP:version not allowed by ACL"},
        GrantCase{"own command, local", "main", PageOrigin::local, "install_ex5", nullptr},
        GrantCase{"unknown own name passes to the dispatcher", "main", PageOrigin::local, "no_such_command", nullptr},
        GrantCase{"own command, other window", "settings", PageOrigin::local, "app_language", nullptr},
        GrantCase{"own command, remote", "main", PageOrigin::remote, "install_ex5",
                  "Command install_ex5 not allowed by ACL"},
        GrantCase{"component command, remote", "main", PageOrigin::remote, "app:version",
                  "Command app:version not allowed by ACL"},
        GrantCase{"component command, other window", "settings", PageOrigin::local, "app:version",
                  "Command app:version not allowed by ACL"},
        GrantCase{"window label is matched exactly", "Main", PageOrigin::local, "store:get",
                  "Command store:get not allowed by ACL"}),
    [](const testing::TestParamInfo<GrantCase>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, and must be unique within the
      // suite. "own command, local" becomes own_command__local, so two descriptions that differ
      // only in punctuation would collide. The cast matters because isalnum() is undefined for
      // negative char values.
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(PageGrant, GrantsNoCommandThatMovesResizesShowsHidesOrClosesAWindow) {
  for (const auto& name : page_grant().allowed) {
    if (name.rfind("window:", 0) != 0) continue;
    // Verbs are searched for anywhere in the name, so a query like window:is_minimized would match
    // "minimize"; the "is_" test below exempts it. A name such as window:set_focus would be
    // reported twice, for "set_" and for "focus".
    for (const char* verb : {"show", "hide", "close", "set_", "move", "resize", "minimize", "maximize", "focus",
                             "destroy", "toggle"})
      if (name.find(verb) != std::string::npos && name.find("is_") == std::string::npos)
        ADD_FAILURE() << name << " changes a window";
  }
}

TEST(PageGrant, UrlScopeOfTheLinkOpener) {
  struct Case {
    const char* url;
    bool in_scope;
  };
  for (const auto& [url, in_scope] : std::initializer_list<Case>{
           {"https://tavrin.app/account", true},
           {"http://localhost:8080/x?y=1", true},
           {"mailto:help@tavrin.app", true},
           {"tel:+81-3-0000-0000", true},
           {"https://", true},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"ftp://example.com/", false},
           {"HTTPS://tavrin.app/", false},
           {" https://tavrin.app/", false},
           {"", false},
       })
    EXPECT_EQ(url_in_scope(page_grant(), url), in_scope) << url;
}

TEST(PageGrant, WildcardMatching) {
  // The two stars take "-x-" and "-y-". Below, a star may also match nothing ("ac"), and the
  // pattern must cover the whole text: the "b" left over in "a-x-cb" and the "d" in "abcd" both
  // make it fail.
  EXPECT_TRUE(url_matches("a*b*c", "a-x-b-y-c"));
  EXPECT_TRUE(url_matches("a*c", "ac"));
  EXPECT_FALSE(url_matches("a*c", "a-x-cb"));
  EXPECT_TRUE(url_matches("*", ""));
  EXPECT_FALSE(url_matches("abc", "abcd"));
}

}  // namespace
}  // namespace tavrin

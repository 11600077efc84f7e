#include <gtest/gtest.h>

#include <fstream>

#include "platform/known_folders.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

fs::path roaming_of(const fs::path& prefix, const std::string& user) {
  return prefix / "drive_c" / "users" / user / "AppData" / "Roaming";
}

// Which Wine prefixes the roaming folders come from, by what the home holds.
TEST(KnownFoldersTest, RoamingFoldersComeFromEveryWinePrefixWithTerminals) {
  struct Case {
    const char* name;
    const char* wineprefix;               // nullptr: unset
    std::vector<const char*> home_holds;  // "<prefix folder in the home>:<folder made in its roaming folder>"
    std::vector<const char*> expected;    // prefixes, relative to the home or absolute, in order
  };
  const std::vector<Case> cases{
      {"nothing there: ~/.wine", nullptr, {}, {".wine"}},
      {"only ~/.wine has terminals", nullptr, {".wine:MetaQuotes/Terminal"}, {".wine"}},
      {"only ~/.mt5 has terminals", nullptr, {".mt5:MetaQuotes/Terminal"}, {".mt5"}},
      {"both have terminals: both, ~/.mt5 first", nullptr,
       {".wine:MetaQuotes/Terminal", ".mt5:MetaQuotes/Terminal"}, {".mt5", ".wine"}},
      {"~/.mt5 without a Terminal folder", nullptr, {".mt5:MetaQuotes", ".wine:MetaQuotes/Terminal"}, {".wine"}},
      {"~/.mt5 without a Terminal folder, nothing in ~/.wine", nullptr, {".mt5:MetaQuotes"}, {".wine"}},
      {"a set WINEPREFIX is the only prefix", "/srv/prefix",
       {".mt5:MetaQuotes/Terminal", ".wine:MetaQuotes/Terminal"}, {"/srv/prefix"}},
      {"an empty WINEPREFIX counts as unset", "", {".mt5:MetaQuotes/Terminal", ".wine:MetaQuotes/Terminal"},
       {".mt5", ".wine"}},
      {"a WINEPREFIX without terminals still wins", "/srv/empty", {".wine:MetaQuotes/Terminal"}, {"/srv/empty"}},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().c_str());
    test::ScopedEnv user_env("USER", "trader");
    test::ScopedEnv prefix_env("WINEPREFIX", c.wineprefix);
    for (std::string held : c.home_holds) {
      const auto colon = held.find(':');
      fs::create_directories(roaming_of(home / held.substr(0, colon), "trader") / held.substr(colon + 1));
    }
    std::vector<fs::path> expected;
    for (const fs::path prefix : c.expected)
      expected.push_back(roaming_of(prefix.is_absolute() ? prefix : home / prefix, "trader"));
    EXPECT_EQ(KnownFolders::roaming_app_data(), expected) << c.name;
  }
}

// The login name picks the user folder; the check for terminals looks in that user's folder only.
TEST(KnownFoldersTest, TerminalsOfAnotherUserDoNotChooseThePrefix) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().c_str());
  test::ScopedEnv user_env("USER", "trader");
  test::ScopedEnv prefix_env("WINEPREFIX", nullptr);
  fs::create_directories(roaming_of(home / ".mt5", "someone") / "MetaQuotes" / "Terminal");
  EXPECT_EQ(KnownFolders::roaming_app_data(), std::vector{roaming_of(home / ".wine", "trader")});
  fs::create_directories(roaming_of(home / ".mt5", "trader") / "MetaQuotes" / "Terminal");
  EXPECT_EQ(KnownFolders::roaming_app_data(), std::vector{roaming_of(home / ".mt5", "trader")});
}

// A link named ~/.mt5 to a prefix elsewhere counts, and so does a Terminal that is a file:
// the scan reports that one as an error rather than silently leaving the prefix out.
TEST(KnownFoldersTest, LinkedPrefixAndFileNamedTerminalCount) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().c_str());
  test::ScopedEnv user_env("USER", "trader");
  test::ScopedEnv prefix_env("WINEPREFIX", nullptr);
  fs::create_directories(roaming_of(home / "elsewhere", "trader") / "MetaQuotes" / "Terminal");
  fs::create_directory_symlink(home / "elsewhere", home / ".mt5");
  EXPECT_EQ(KnownFolders::roaming_app_data(), std::vector{roaming_of(home / ".mt5", "trader")});

  fs::remove(home / ".mt5");
  fs::create_directories(roaming_of(home / ".mt5", "trader") / "MetaQuotes");
  std::ofstream(roaming_of(home / ".mt5", "trader") / "MetaQuotes" / "Terminal") << "not a folder";
  fs::create_directories(roaming_of(home / ".wine", "trader") / "MetaQuotes" / "Terminal");
  EXPECT_EQ(KnownFolders::roaming_app_data(),
            (std::vector{roaming_of(home / ".mt5", "trader"), roaming_of(home / ".wine", "trader")}));
}

// ~/.mt5 as a link to ~/.wine is one prefix: its terminals must not be listed twice.
TEST(KnownFoldersTest, OnePrefixUnderBothNamesCountsOnce) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().c_str());
  test::ScopedEnv user_env("USER", "trader");
  test::ScopedEnv prefix_env("WINEPREFIX", nullptr);
  fs::create_directories(roaming_of(home / ".wine", "trader") / "MetaQuotes" / "Terminal");
  fs::create_directory_symlink(home / ".wine", home / ".mt5");
  EXPECT_EQ(KnownFolders::roaming_app_data(), std::vector{roaming_of(home / ".mt5", "trader")});
}

}  // namespace
}  // namespace tavrin

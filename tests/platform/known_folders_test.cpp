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

// Which Wine prefix the roaming folder comes from, by what the home holds.
TEST(KnownFoldersTest, RoamingFolderComesFromTheWinePrefixWithTerminals) {
  struct Case {
    const char* name;
    const char* wineprefix;               // nullptr: unset
    std::vector<const char*> home_holds;  // "<prefix folder in the home>:<folder made in its roaming folder>"
    const char* expected_prefix;          // relative to the home, or absolute
  };
  const std::vector<Case> cases{
      {"nothing there: ~/.wine", nullptr, {}, ".wine"},
      {"only ~/.wine has terminals", nullptr, {".wine:MetaQuotes/Terminal"}, ".wine"},
      {"only ~/.mt5 has terminals", nullptr, {".mt5:MetaQuotes/Terminal"}, ".mt5"},
      {"both have terminals: ~/.mt5 first", nullptr, {".wine:MetaQuotes/Terminal", ".mt5:MetaQuotes/Terminal"}, ".mt5"},
      {"~/.mt5 without a Terminal folder", nullptr, {".mt5:MetaQuotes", ".wine:MetaQuotes/Terminal"}, ".wine"},
      {"~/.mt5 without a Terminal folder, nothing in ~/.wine", nullptr, {".mt5:MetaQuotes"}, ".wine"},
      {"a set WINEPREFIX wins over ~/.mt5", "/srv/prefix", {".mt5:MetaQuotes/Terminal"}, "/srv/prefix"},
      {"an empty WINEPREFIX counts as unset", "", {".mt5:MetaQuotes/Terminal"}, ".mt5"},
      {"a WINEPREFIX without terminals still wins", "/srv/empty", {".wine:MetaQuotes/Terminal"}, "/srv/empty"},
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
    const fs::path prefix = fs::path(c.expected_prefix).is_absolute() ? fs::path(c.expected_prefix)
                                                                      : home / c.expected_prefix;
    EXPECT_EQ(KnownFolders::roaming_app_data(), roaming_of(prefix, "trader")) << c.name;
  }
}

// The login name picks the user folder; the check for terminals looks in that user's folder only.
TEST(KnownFoldersTest, TerminalsOfAnotherUserDoNotChooseThePrefix) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().c_str());
  test::ScopedEnv user_env("USER", "trader");
  test::ScopedEnv prefix_env("WINEPREFIX", nullptr);
  fs::create_directories(roaming_of(home / ".mt5", "someone") / "MetaQuotes" / "Terminal");
  EXPECT_EQ(KnownFolders::roaming_app_data(), roaming_of(home / ".wine", "trader"));
  fs::create_directories(roaming_of(home / ".mt5", "trader") / "MetaQuotes" / "Terminal");
  EXPECT_EQ(KnownFolders::roaming_app_data(), roaming_of(home / ".mt5", "trader"));
}

// A link named ~/.mt5 to a prefix elsewhere counts, and so does a Terminal that is a file:
// the scan reports that one as an error rather than silently looking elsewhere.
TEST(KnownFoldersTest, LinkedPrefixAndFileNamedTerminalCount) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().c_str());
  test::ScopedEnv user_env("USER", "trader");
  test::ScopedEnv prefix_env("WINEPREFIX", nullptr);
  fs::create_directories(roaming_of(home / "elsewhere", "trader") / "MetaQuotes" / "Terminal");
  fs::create_directory_symlink(home / "elsewhere", home / ".mt5");
  EXPECT_EQ(KnownFolders::roaming_app_data(), roaming_of(home / ".mt5", "trader"));

  fs::remove(home / ".mt5");
  fs::create_directories(roaming_of(home / ".mt5", "trader") / "MetaQuotes");
  std::ofstream(roaming_of(home / ".mt5", "trader") / "MetaQuotes" / "Terminal") << "not a folder";
  EXPECT_EQ(KnownFolders::roaming_app_data(), roaming_of(home / ".mt5", "trader"));
}

}  // namespace
}  // namespace tavrin

/*
 * Builds throwaway folder trees and checks which terminal data folders the scan reports, in what
 * order, and when it fails instead. ScanTest mostly passes a roaming folder straight to
 * find_terminal_data_dirs_in(), while PrefixScanTest sets HOME, USER and WINEPREFIX and lets
 * find_terminal_data_dirs() work out the places itself. Each test lays out its folders before it
 * scans, since the result depends on what is on disk and in the environment at that moment.
 */
#include "core/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ScanTest : public ::testing::Test {
 protected:
  // Only puts the path together and creates nothing, so a test can scan before the folder exists.
  fs::path roaming() const { return dir.path() / "Roaming"; }
  fs::path root() const { return roaming() / "MetaQuotes" / "Terminal"; }
  fs::path terminal(const std::string& name, bool with_mql5 = true) {
    fs::path p = root() / name;
    fs::create_directories(p);
    if (with_mql5) fs::create_directories(p / "MQL5");
    return p;
  }
  // Keeps the order the scan returned, so comparing the result with a list checks order as well as
  // content.
  std::vector<std::string> names() {
    auto found = find_terminal_data_dirs_in(roaming());
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> out;
    for (auto& p : *found) out.push_back(p.filename().string());
    return out;
  }
  test::TempDir dir;
};

const std::string k32(32, 'D');

// Three stages of absence give an empty list and no error: no roaming folder given, one that does
// not exist, and one whose MetaQuotes holds no Terminal.
TEST_F(ScanTest, NoRoamingFolderOrNoTerminalRootIsAnEmptyResult) {
  EXPECT_TRUE(find_terminal_data_dirs_in(std::nullopt)->empty());
  EXPECT_TRUE(find_terminal_data_dirs_in(roaming())->empty());
  fs::create_directories(roaming() / "MetaQuotes");
  EXPECT_TRUE(find_terminal_data_dirs_in(roaming())->empty());
}

TEST_F(ScanTest, TerminalRootThatIsAFileIsAnError) {
  fs::create_directories(roaming() / "MetaQuotes");
  std::ofstream(root()) << "not a folder";
  auto found = find_terminal_data_dirs_in(roaming());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Not a directory");
}

TEST_F(ScanTest, OnlyThirtyTwoByteFoldersHoldingMql5AreListed) {
  terminal(std::string(6, 'a'));
  terminal(std::string(9, 'b'));
  terminal(std::string(31, 'c'));
  terminal(std::string(33, 'd'));
  terminal("0123456789ABCDEF0123456789ABCDEF", false);  // no MQL5
  fs::create_directories(root() / "0123456789ABCDEF0123456789ABCDEF" / "Files");
  fs::path with_file = terminal(std::string(32, 'f'), false);
  std::ofstream(with_file / "MQL5") << "";  // a plain file named MQL5 counts
  std::ofstream(root() / std::string(32, 'g')) << "";  // a plain file is no terminal
  // Sixteen two-byte characters are 32 bytes.
  std::string multibyte;
  for (int i = 0; i < 16; ++i) multibyte += "é";
  terminal(multibyte);
  terminal(k32);
  // Byte order puts 'D' (0x44) before 'f' (0x66), and both before "é", whose first UTF-8 byte is
  // 0xC3.
  EXPECT_EQ(names(), (std::vector<std::string>{k32, std::string(32, 'f'), multibyte}));
}

// The link L is reported under its own path, not its target's, and T itself is listed too, which
// makes two entries. M points at nothing and is left out without failing the scan.
TEST_F(ScanTest, LinksAreFollowed) {
  fs::path target = terminal(std::string(32, 'T'));
  fs::create_directory_symlink(target, root() / std::string(32, 'L'));
  fs::create_directory_symlink(dir.path() / "missing", root() / std::string(32, 'M'));
  auto found = find_terminal_data_dirs_in(roaming());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], root() / std::string(32, 'L'));
}

// '0' is 0x30, 'B' 0x42 and 'a' 0x61, so capitals come before small letters; a comparison that
// ignores case would put "a" before "B".
TEST_F(ScanTest, OrderIsByteOrderOfTheNames) {
  terminal("a" + std::string(31, 'x'));
  terminal("B" + std::string(31, 'x'));
  terminal("0" + std::string(31, 'x'));
  EXPECT_EQ(names(), (std::vector<std::string>{"0" + std::string(31, 'x'), "B" + std::string(31, 'x'),
                                               "a" + std::string(31, 'x')}));
}

// The length that counts is that of the converted text, not of the name on disk: the accepted name
// has 30 raw bytes, while the rejected one has exactly 32.
TEST_F(ScanTest, NamesThatAreNotUtf8CountTheReplacementAsThreeBytes) {
  // 29 ASCII bytes and one stray byte: 29 + 3 = 32 bytes of text.
  std::string name = std::string(29, 'n') + "\xff";
  terminal(name);
  // 31 ASCII bytes and one stray byte: 34 bytes of text, left out.
  terminal(std::string(31, 'o') + "\xfe");
  auto found = find_terminal_data_dirs_in(roaming());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(paths_to_strings(*found)[0], (root() / (std::string(29, 'n') + "\xEF\xBF\xBD")).string());
}

TEST_F(ScanTest, CommandAnswersCountAndPathTextsInTheWineRoamingFolder) {
  test::ScopedEnv prefix("WINEPREFIX", (dir.path() / "prefix").c_str());
  test::ScopedEnv user("USER", "trader");
  fs::path base = dir.path() / "prefix" / "drive_c" / "users" / "trader" / "AppData" / "Roaming" / "MetaQuotes" / "Terminal";
  fs::create_directories(base / k32 / "MQL5");
  auto result = scan_mt5_paths();
  ASSERT_TRUE(result);
  EXPECT_EQ(to_json(*result).dump(), R"({"count":1,"paths":[")" + (base / k32).string() + R"("]})");
  EXPECT_EQ(to_json(ScanResult{}).dump(), R"({"count":0,"paths":[]})");
}

// The scan over the home's Wine prefixes: every one of ~/.mt5 and ~/.wine that holds terminal data.
class PrefixScanTest : public ::testing::Test {
 protected:
  fs::path root(const std::string& prefix) const {
    return home.path() / prefix / "drive_c" / "users" / "trader" / "AppData" / "Roaming" / "MetaQuotes" / "Terminal";
  }
  fs::path terminal(const std::string& prefix, char first) {
    fs::path p = root(prefix) / (first + std::string(31, 'x'));
    fs::create_directories(p / "MQL5");
    return p;
  }
  // home must stay declared before home_env, because members are initialised in order and home_env
  // reads its path.
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().c_str()};
  test::ScopedEnv user_env{"USER", "trader"};
  test::ScopedEnv prefix_env{"WINEPREFIX", nullptr};
};

TEST_F(PrefixScanTest, TerminalsOfBothPrefixesAreJoinedInPathOrder) {
  // By name alone these would interleave; by whole path ~/.mt5's come first.
  const fs::path mt5_b = terminal(".mt5", 'b'), mt5_0 = terminal(".mt5", '0');
  const fs::path wine_a = terminal(".wine", 'a'), wine_0 = terminal(".wine", '0');
  auto found = find_terminal_data_dirs();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector{mt5_0, mt5_b, wine_0, wine_a}));

  auto answer = scan_mt5_paths();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->count, 4u);
  EXPECT_EQ(answer->paths, paths_to_strings(*found));
}

TEST_F(PrefixScanTest, OnlyOnePrefixOrNeither) {
  // Comparing the std::expected with a plain vector is true only if it holds a value, so this also
  // rules out an error.
  EXPECT_EQ(find_terminal_data_dirs(), (std::vector<fs::path>{}));
  // A prefix with a Terminal folder but no terminal in it adds nothing.
  fs::create_directories(root(".mt5"));
  const fs::path in_wine = terminal(".wine", 'w');
  EXPECT_EQ(find_terminal_data_dirs(), std::vector{in_wine});
  fs::remove_all(home.path() / ".wine");
  const fs::path in_mt5 = terminal(".mt5", 'm');
  EXPECT_EQ(find_terminal_data_dirs(), std::vector{in_mt5});
}

// While the named prefix is still missing the answer is empty: the scan does not fall back on the
// two home prefixes, though both hold a terminal.
TEST_F(PrefixScanTest, ASetWinePrefixIsTheOnlyOneScanned) {
  terminal(".mt5", 'm');
  terminal(".wine", 'w');
  test::ScopedEnv set("WINEPREFIX", (home.path() / "own").c_str());
  EXPECT_EQ(find_terminal_data_dirs(), (std::vector<fs::path>{}));
  const fs::path own = terminal("own", 'o');
  EXPECT_EQ(find_terminal_data_dirs(), std::vector{own});
}

// A listing error in either prefix is the scan's error, though the other one lists fine.
TEST_F(PrefixScanTest, AListingErrorInEitherPrefixFailsTheScan) {
  for (const auto& [broken, sound] : {std::pair{".wine", ".mt5"}, std::pair{".mt5", ".wine"}}) {
    // Both prefixes are cleared because the rounds swap roles: the Terminal folder that .mt5 got
    // as the sound one in round one would be in the way of the plain file in round two.
    fs::remove_all(home.path() / broken);
    fs::remove_all(home.path() / sound);
    terminal(sound, 's');
    fs::create_directories(root(broken).parent_path());
    std::ofstream(root(broken)) << "not a folder";
    auto found = find_terminal_data_dirs();
    ASSERT_FALSE(found) << broken;
    EXPECT_EQ(found.error(), "Not a directory") << broken;
    auto answer = scan_mt5_paths();
    ASSERT_FALSE(answer) << broken;
    EXPECT_EQ(answer.error(), "Not a directory") << broken;
  }
}

}  // namespace
}  // namespace tavrin

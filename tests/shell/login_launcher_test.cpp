/*
 * Tests the desktop entry through which LoginLauncher has a program started at log-on: where it
 * lies, what it says and when it counts as enabled. The fixture gives each test an entry path in a
 * fresh temporary folder whose subfolders do not exist yet: enable() has to make them, and tests
 * that write an entry by hand do so first. What enable() wrote is checked as raw text for exact
 * lines, and through GLib for what comes back once escapes and quotes are undone.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/shell/login_launcher.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file and closes it by the end of the statement, so that a read right after
// sees all of it. It makes no folder and reports no failure.
void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

class LoginLauncherTest : public testing::Test {
 protected:
  // The entry carries a set WINEPREFIX along; none unless a test sets it.
  test::ScopedEnv no_prefix{"WINEPREFIX", nullptr};
  // The order matters: entry is built from dir, and launcher from entry.
  test::TempDir dir;
  std::filesystem::path entry = dir / "config" / "autostart" / "Tavrin.desktop";
  LoginLauncher launcher{"Tavrin", entry, "/opt/Tavrin Manager/tavrin", {"--autostart"}};
};

TEST_F(LoginLauncherTest, EntryPathFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // A copy, since setenv() may invalidate what getenv() returned. Afterwards saved is only
  // compared with null, which tells an unset variable from an empty one when it is put back.
  const std::string previous = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  EXPECT_EQ(autostart_entry_path("Tavrin"), entry);
  if (saved) setenv("XDG_CONFIG_HOME", previous.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST_F(LoginLauncherTest, NotEnabledWithoutAnEntry) {
  EXPECT_EQ(launcher.is_enabled(), false);
}

TEST_F(LoginLauncherTest, EnableWritesAnEntryThatStartsTheQuotedExecutableWithItsArguments) {
  ASSERT_TRUE(launcher.enable().has_value());
  const std::string text = read(entry);
  // rfind() from position 0 can match only at the very start. The line breaks in the texts below
  // pin whole lines, so that Exec is not found inside TryExec.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Tavrin\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Tavrin Manager/tavrin\" --autostart\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTryExec=/opt/Tavrin Manager/tavrin\n"), std::string::npos) << text;
  EXPECT_EQ(launcher.is_enabled(), true);
}

// What a desktop reads back from Exec: the key file's string value, "%%" as
// "%", then the quoted arguments.
std::vector<std::string> exec_as_read(const std::filesystem::path& file) {
  GKeyFile* keys = g_key_file_new();
  std::vector<std::string> argv;
  // A file that cannot be loaded, or an Exec that cannot be parsed, leaves argv empty, which fails
  // the comparison in the tests.
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    std::string text = exec ? exec : "";
    g_free(exec);
    // Drops one sign of a pair and searches on behind the one kept, so that it is not paired
    // again: "%%%%" becomes "%%%", then "%%".
    for (std::size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) text.erase(at, 1);
    gchar** parsed = nullptr;
    if (g_shell_parse_argv(text.c_str(), nullptr, &parsed, nullptr)) {
      for (gchar** arg = parsed; *arg; ++arg) argv.emplace_back(*arg);
      g_strfreev(parsed);
    }
  }
  g_key_file_free(keys);
  return argv;
}

std::string key_as_read(const std::filesystem::path& file, const char* key) {
  GKeyFile* keys = g_key_file_new();
  std::string value = "(unreadable)";
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* text = g_key_file_get_string(keys, "Desktop Entry", key, nullptr);
    value = text ? text : "(missing)";
    g_free(text);
  }
  g_key_file_free(keys);
  return value;
}

TEST_F(LoginLauncherTest, ExecReadsBackAsTheExecutableAndItsArguments) {
  for (const char* executable : {
           "/opt/tavrin/tavrin",
           "/opt/Tavrin Manager/tavrin",
           "/opt/a\"b$c%d\\e/tavrin",
           "/opt/`x`/it's/(1) & <2> | ~;#*?/tavrin",
           "/opt/two\nlines/tavrin",
           "/opt/tab\there/tavrin",
           "/opt/%f %u/tavrin",
       }) {
    LoginLauncher odd{"Tavrin", entry, executable, {"--autostart"}};
    ASSERT_TRUE(odd.enable().has_value()) << executable;
    const std::vector<std::string> expected{executable, "--autostart"};
    EXPECT_EQ(exec_as_read(entry), expected) << read(entry);
    // TryExec names the program itself: the entry is skipped once it is gone.
    EXPECT_EQ(key_as_read(entry, "TryExec"), executable) << read(entry);
  }
}

// Set at registration, WINEPREFIX reaches the start at log-on through env, made
// absolute; unset or empty, the entry starts the program directly.
TEST_F(LoginLauncherTest, ExecCarriesASetWinePrefixAlong) {
  struct Case {
    const char* prefix;  // nullptr: unset
    std::vector<std::string> expected_head;  // what comes before the executable
  };
  // A relative prefix could mean another folder at log-on. With /work as the current folder,
  // relative/prefix has to come back as WINEPREFIX=/work/relative/prefix.
  const std::string cwd = std::filesystem::current_path().string();
  for (const auto& [prefix, expected_head] : std::initializer_list<Case>{
           {nullptr, {}},
           {"", {}},
           {"/home/trader/.mt5", {"env", "WINEPREFIX=/home/trader/.mt5"}},
           {"/home/trader/My Wine", {"env", "WINEPREFIX=/home/trader/My Wine"}},
           {"/srv/a\"b$c`d`\\e%f'g/(h) & <i> | ~;#*?", {"env", "WINEPREFIX=/srv/a\"b$c`d`\\e%f'g/(h) & <i> | ~;#*?"}},
           {"/srv/two\nlines\tand tab", {"env", "WINEPREFIX=/srv/two\nlines\tand tab"}},
           {"relative/prefix", {"env", "WINEPREFIX=" + cwd + "/relative/prefix"}},
       }) {
    test::ScopedEnv set("WINEPREFIX", prefix);
    const std::string executable = "/opt/Tavrin Manager/tavrin";
    LoginLauncher with{"Tavrin", entry, executable, {"--autostart"}};
    ASSERT_TRUE(with.enable().has_value()) << (prefix ? prefix : "(unset)");
    std::vector<std::string> expected = expected_head;
    expected.insert(expected.end(), {executable, "--autostart"});
    EXPECT_EQ(exec_as_read(entry), expected) << read(entry);
    EXPECT_EQ(with.is_enabled(), true) << read(entry);
  }
}

TEST_F(LoginLauncherTest, EntryWithAWinePrefixIsReadBackAsEnabledOrDisabled) {
  test::ScopedEnv set("WINEPREFIX", "/home/trader/.mt5");
  // The launcher was built with the fixture, before WINEPREFIX was set: the prefix is expected in
  // the entry all the same, so enable() has to read it at the call, not the constructor.
  ASSERT_TRUE(launcher.enable().has_value());
  const std::string text = read(entry);
  EXPECT_NE(text.find("\nExec=env WINEPREFIX=/home/trader/.mt5 \"/opt/Tavrin Manager/tavrin\" --autostart\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(launcher.is_enabled(), true);
  // The appended mark counts only if the text ends with a line break and [Desktop Entry] is its
  // last group.
  write(entry, text + "Hidden=true\n");
  EXPECT_EQ(launcher.is_enabled(), false);
  ASSERT_TRUE(launcher.enable().has_value());
  EXPECT_EQ(launcher.is_enabled(), true);
}

TEST_F(LoginLauncherTest, MarksThatDisableTheEntry) {
  struct Case {
    const char* line;
    bool enabled;
  };
  for (const auto& [line, enabled] : std::initializer_list<Case>{
           {"Hidden=true", false},
           {"X-GNOME-Autostart-enabled=false", false},
           {"Hidden = true", false},
           {"Hidden=false", true},
           {"X-GNOME-Autostart-enabled=true", true},
           {"NoDisplay=true", true},
       }) {
    std::filesystem::create_directories(entry.parent_path());
    // Exec differs from the launcher's own command line, yet some cases expect true: the marks
    // decide, not the program named.
    write(entry, std::string("[Desktop Entry]\nType=Application\nExec=tavrin --autostart\n") + line + "\n");
    EXPECT_EQ(launcher.is_enabled(), enabled) << line;
  }
}

TEST_F(LoginLauncherTest, MarkInAnotherGroupDoesNotCount) {
  std::filesystem::create_directories(entry.parent_path());
  // Hidden belongs to the action's group here, so a search of the whole text for the mark would
  // wrongly answer false.
  write(entry, "[Desktop Entry]\nExec=tavrin\n[Desktop Action x]\nHidden=true\n");
  EXPECT_EQ(launcher.is_enabled(), true);
}

TEST_F(LoginLauncherTest, EnableOverADisabledEntryEnablesIt) {
  std::filesystem::create_directories(entry.parent_path());
  write(entry, "[Desktop Entry]\nExec=old\nHidden=true\n");
  ASSERT_EQ(launcher.is_enabled(), false);
  ASSERT_TRUE(launcher.enable().has_value());
  EXPECT_EQ(launcher.is_enabled(), true);
  // The old mark has to be gone, not merely set to false.
  EXPECT_EQ(read(entry).find("Hidden"), std::string::npos);
}

TEST_F(LoginLauncherTest, DisableRemovesTheEntry) {
  ASSERT_TRUE(launcher.enable().has_value());
  ASSERT_TRUE(launcher.disable().has_value());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(launcher.is_enabled(), false);
  // Disabling again, with no entry left, is a success too.
  EXPECT_TRUE(launcher.disable().has_value());
}

TEST_F(LoginLauncherTest, UnwritableFolderIsAnErrorText) {
  std::filesystem::create_directories(dir / "config");
  // A plain file in the folder's place makes enable() fail whatever the user's rights, so the test
  // holds for root as well.
  write(dir / "config" / "autostart", "a file where the folder should be");
  const auto result = launcher.enable();
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace tavrin

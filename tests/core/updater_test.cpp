/*
 * Checks how versions are compared and how check_ea_update() brings a published file into the
 * terminal folders. The fixture combines a local download server, a temporary Wine prefix and a
 * test app whose download origin is that server. A test publishes a version, runs the check and
 * then looks at results such as the printed line, the installed files, the stored ex5_version and
 * the notifications. The stored version decides what the next run does, so tests that call the
 * check twice depend on what the first call left behind.
 */
#include "core/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/installer.hpp"
#include "support/ea_server.hpp"
#include "platform/settings_store.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Number parts compare as numbers, so 1.10.0 beats 1.9.0 and beta.11 beats beta.2. A pre-release
// ranks below its release, and a numeric identifier below a word, so 1.2.0-1 is not newer than
// 1.2.0-alpha. Build metadata counts too, which Semantic Versioning precedence leaves out: 1.2.0+2
// is newer than 1.2.0+1. An installed text that is no version loses to the published one.
TEST(IsNewerVersion, Table) {
  struct Case {
    const char* published;
    const char* installed;
    bool newer;
  } cases[] = {
      {"1.2.0", "1.1.9", true},          {"1.10.0", "1.9.0", true},       {"1.2.0", "1.2.0", false},
      {"1.1.0", "1.2.0", false},         {"1.2.0-beta", "1.2.0", false},  {"1.2.0", "1.2.0-beta", true},
      {"1.2.0-beta.11", "1.2.0-beta.2", true}, {"1.2.0-beta", "1.2.0-alpha", true},
      {"1.2.0-alpha.1", "1.2.0-alpha", true},  {"1.2.0-1", "1.2.0-alpha", false},
      {"1.2.0+2", "1.2.0+1", true},      {"1.2.0+build", "1.2.0", true},  {"0.0.1", "0.0.0", true},
      {"0.0.0", "0.0.0", false},         {"1.0.0", "v1.0.0", true},       {"1.0.0", "garbage", true},
  };
  for (const auto& c : cases) {
    auto r = is_newer_version(c.published, c.installed);
    ASSERT_TRUE(r) << c.published << " " << c.installed;
    EXPECT_EQ(*r, c.newer) << c.published << " vs " << c.installed;
  }
  // The two sides are treated differently: "v1.0.0" is tolerated as the installed version above
  // but is an error as the published one.
  for (const char* bad : {"v1.0.0", "1.2"}) {
    auto r = is_newer_version(bad, "1.0.0");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Invalid remote version: ")) << r.error();
  }
}

class CheckEaUpdateTest : public ::testing::Test {
 protected:
  // options() runs while the members are being initialised and reads server.origin(), so server
  // must stay declared before app.
  CheckEaUpdateTest() : app(options()) {}

  test::TestAppOptions options() {
    test::TestAppOptions o;
    o.config.download_origin = server.origin();
    return o;
  }
  fs::path terminal(char c) {
    fs::path p = home / "prefix" / "drive_c" / "users" / "trader" / "AppData" / "Roaming" / "MetaQuotes" / "Terminal" /
                 std::string(32, c);
    fs::create_directories(p / "MQL5");
    return p;
  }
  std::shared_ptr<SettingsStore> store() { return *SettingsStore::open(app.handle(), "store.json"); }
  // The printed text is the return value, so the check's own outcome goes out through result. Each
  // capture is ended before the next begins, as GoogleTest allows one stdout capture at a time.
  std::string run_capturing_stdout(std::expected<void, std::string>* result) {
    testing::internal::CaptureStdout();
    *result = check_ea_update(app.handle());
    return testing::internal::GetCapturedStdout();
  }

  test::TempDir home;
  test::ScopedEnv prefix{"WINEPREFIX", (home / "prefix").c_str()};
  test::ScopedEnv user{"USER", "trader"};
  test::EaServer server;
  test::TestApp app;
};

TEST_F(CheckEaUpdateTest, FirstRunInstallsIntoEveryTerminalAndNotifies) {
  fs::path a = terminal('A'), b = terminal('B');
  server.publish("1.3.0", "EX5 1.3.0");
  std::expected<void, std::string> result;
  EXPECT_EQ(run_capturing_stdout(&result), "Update found: 1.3.0 > 0.0.0\n");
  ASSERT_TRUE(result) << result.error();
  for (const auto& t : {a, b}) EXPECT_TRUE(fs::exists(ex5_destination(t.string())));
  EXPECT_EQ(store()->get("ex5_version"), nlohmann::json("1.3.0"));
  ASSERT_EQ(app.notifier().notifications().size(), 1u);
  EXPECT_EQ(app.notifier().notifications()[0].title, "Tavrin EA Updated");
  EXPECT_EQ(app.notifier().notifications()[0].body, "Updated to version 1.3.0");

  // Current now: nothing printed, written or shown.
  EXPECT_EQ(run_capturing_stdout(&result), "");
  ASSERT_TRUE(result);
  EXPECT_EQ(app.notifier().notifications().size(), 1u);
  // One download in total: the two terminals shared it, and the second run fetched no file.
  EXPECT_EQ(server.hits("/files/Tavrin.ex5"), 1);
}

// Without WINEPREFIX the update reaches the terminals of ~/.mt5 and of ~/.wine alike.
TEST_F(CheckEaUpdateTest, InstallsIntoTheTerminalsOfEveryPrefixInTheHome) {
  test::ScopedEnv home_env("HOME", home.path().c_str());
  // The fixture's WINEPREFIX would otherwise keep the scan to that one prefix.
  test::ScopedEnv unset("WINEPREFIX", nullptr);
  std::vector<fs::path> terminals;
  for (const char* prefix : {".mt5", ".wine"}) {
    terminals.push_back(home / prefix / "drive_c" / "users" / "trader" / "AppData" / "Roaming" / "MetaQuotes" /
                        "Terminal" / std::string(32, 'T'));
    fs::create_directories(terminals.back() / "MQL5");
  }
  server.publish("1.3.0", "EX5 1.3.0");
  std::expected<void, std::string> result;
  run_capturing_stdout(&result);
  ASSERT_TRUE(result) << result.error();
  for (const auto& t : terminals) EXPECT_EQ(test::read_file(ex5_destination(t.string())), "EX5 1.3.0") << t;
}

TEST_F(CheckEaUpdateTest, StoredTextsThatAreNotVersions) {
  terminal('A');
  server.publish("1.0.0", "EX5");
  store()->set("ex5_version", "v1.0.0");
  std::expected<void, std::string> result;
  EXPECT_EQ(run_capturing_stdout(&result), "Update found: 1.0.0 > v1.0.0\n");
  EXPECT_EQ(store()->get("ex5_version"), nlohmann::json("1.0.0"));

  // A stored number is not a text and counts as 0.0.0; the stored "1.0.0" it replaces would have
  // matched the published version and printed nothing.
  store()->set("ex5_version", 1);
  EXPECT_EQ(run_capturing_stdout(&result), "Update found: 1.0.0 > 0.0.0\n");
}

TEST_F(CheckEaUpdateTest, NoTerminalFoundEndsWithoutErrorAndTriesAgainNextTime) {
  server.publish("1.3.0", "EX5");
  std::expected<void, std::string> result;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run_capturing_stdout(&result), "Update found: 1.3.0 > 0.0.0\n");
    ASSERT_TRUE(result);
  }
  // No version is stored when nothing was installed, which is why the second round reports the
  // same update again.
  EXPECT_FALSE(store()->get("ex5_version"));
  EXPECT_TRUE(app.notifier().notifications().empty());
  EXPECT_EQ(server.hits("/files/Tavrin.ex5"), 0);
}

TEST_F(CheckEaUpdateTest, EveryWriteFailingEndsWithoutErrorOrNotification) {
  fs::path a = terminal('A');
  fs::create_directories(ex5_destination(a.string()));  // a folder where the file goes
  server.publish("1.3.0", "EX5");
  std::expected<void, std::string> result;
  run_capturing_stdout(&result);
  ASSERT_TRUE(result);
  EXPECT_FALSE(store()->get("ex5_version"));
  EXPECT_TRUE(app.notifier().notifications().empty());
}

TEST_F(CheckEaUpdateTest, Failures) {
  terminal('A');
  server.set_meta(R"({"version":"1.2","url":"u","hash":"h"})");
  std::expected<void, std::string> result;
  EXPECT_EQ(run_capturing_stdout(&result), "");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Invalid remote version: "));

  server.publish("2.0.0", "EX5");
  // Comes after publish(), so the announced hash is still that of "EX5" and no longer fits the
  // body served.
  server.set("/files/Tavrin.ex5", {200, "tampered", "application/octet-stream"});
  run_capturing_stdout(&result);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Hash mismatch! Expected: "));
  EXPECT_FALSE(store()->get("ex5_version"));

  test::TestAppOptions o = options();
  o.store_folder = fs::path();
  test::TestApp no_store(o);
  auto r = check_ea_update(no_store.handle());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace tavrin

#include "lib/background.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/app_update.hpp"
#include "core/installer.hpp"
#include "platform/sha256.hpp"
#include "platform/task_runtime.hpp"
#include "support/ea_server.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

std::string manifest(const std::string& version) {
  return nlohmann::json{{"version", version},
                        {"platforms",
                         {{"windows-x86_64", {{"url", "https://127.0.0.1:1/never-fetched.exe"}, {"signature", "c2ln"}}}}}}
      .dump();
}

class BackgroundTask : public ::testing::Test {
 protected:
  BackgroundTask() {
    server.set("/downloads/ex5/Tavrin.ex5", {200, "EX5", "application/octet-stream"});
    set_meta("1.0.0");
    make_app();
  }
  // update_tried: the release this run was started again after.
  void make_app(std::optional<std::string> update_tried = {}) {
    app.reset();
    test::TestAppOptions options;
    options.config.download_origin = server.origin();
    options.config.updater.endpoints = {url("/downloads/installer/latest.json")};
    options.update_tried = std::move(update_tried);
    app = std::make_unique<test::TestApp>(options);
  }
  void set_meta(const std::string& version) {
    server.set("/downloads/ex5/meta.json",
               {200, nlohmann::json{{"version", version},
                                    {"url", url("/downloads/ex5/Tavrin.ex5")},
                                    {"hash", test::EaServer::sha256("EX5")}}
                         .dump()});
  }
  void start(bool japanese, std::chrono::milliseconds interval) {
    app->runtime().spawn(background_update_task(app->handle().clone(), japanese, interval));
  }
  std::size_t hits(const std::string& path) { return static_cast<std::size_t>(server.hits(path)); }
  std::string url(const std::string& path) const { return server.origin() + path; }

  test::EaServer server;
  std::unique_ptr<test::TestApp> app;
};

TEST_F(BackgroundTask, StartThenHourlyPassesThatAnnounceButNeverInstall) {
  server.set("/downloads/installer/latest.json", {204, ""});
  start(false, 300ms);
  // At start: the self-install check, then the Expert Advisor update.
  ASSERT_TRUE(eventually([&] { return hits("/downloads/ex5/meta.json") >= 1; }));
  EXPECT_EQ(hits("/downloads/installer/latest.json"), 1u);
  EXPECT_TRUE(app->host().events().empty());

  server.set("/downloads/installer/latest.json", {200, manifest("v1.3.0")});
  ASSERT_TRUE(eventually([&] { return app->host().events().size() >= 2; }));
  auto events = app->host().events();
  EXPECT_EQ(events[0].name, "app-update-available");
  EXPECT_EQ(events[0].payload, nlohmann::json("1.3.0"));
  // Once per pass, with no memory of earlier announcements.
  EXPECT_EQ(events[1].payload, nlohmann::json("1.3.0"));
  auto notices = app->notifier().notifications();
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices[0].title, "A new version of Tavrin is available");
  EXPECT_EQ(notices[0].body, "Open Tavrin from the tray and press Update to install 1.3.0.");
  // Each pass also updates the Expert Advisor, and nothing installs the release.
  EXPECT_GE(hits("/downloads/ex5/meta.json"), 3u);
  EXPECT_TRUE(app->host().started().empty());
}

TEST_F(BackgroundTask, FailuresAreOneLineEachAndTheTaskGoesOn) {
  server.set("/downloads/installer/latest.json", {500, "down"});
  server.set("/downloads/ex5/meta.json", {404, "<html>gone</html>", "text/html"});
  testing::internal::CaptureStderr();
  start(false, 400ms);
  // The third look for a release comes after the lines of the passes before it.
  ASSERT_TRUE(eventually([&] { return hits("/downloads/installer/latest.json") >= 3; }, 60s));
  std::string err = testing::internal::GetCapturedStderr();
  std::string meta_url = url("/downloads/ex5/meta.json");
  std::string expected =
      "App update check failed: Could not fetch a valid release JSON from the remote\n"
      "EA update check failed: Failed to parse meta: error decoding response body for url (" + meta_url + ")\n"
      "EA update check failed: Failed to parse meta: error decoding response body for url (" + meta_url + ")\n"
      "App update check failed: Could not fetch a valid release JSON from the remote\n";
  EXPECT_TRUE(err.starts_with(expected)) << err;
}

// A run started again after an install of a release (a declined prompt, a
// failed or empty install) does not try that release again by itself; a newer
// one it does, and the user's press still can. The hourly pass announces it.
TEST_F(BackgroundTask, ARunStartedAfterAnInstallDoesNotTryThatReleaseAgainByItself) {
  const std::string unreachable =
      "App update check failed: error sending request for url (https://127.0.0.1:1/never-fetched.exe)";
  struct Case {
    const char* name;
    std::optional<std::string> tried;
    std::string published;
    bool installs_at_start;
  };
  const Case cases[] = {
      {"plain start", std::nullopt, "1.3.0", true},
      {"started after trying it", "1.3.0", "1.3.0", false},
      {"started after trying an older one", "1.3.0", "1.4.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(c.tried);
    server.set("/downloads/installer/latest.json", {200, manifest(c.published)});
    const auto before = hits("/downloads/ex5/meta.json");
    testing::internal::CaptureStderr();
    start(false, 300ms);
    ASSERT_TRUE(eventually([&] { return !app->host().events().empty(); }, 60s));
    const std::string err = testing::internal::GetCapturedStderr();
    // The start-up self-install either went for the package (unreachable here) or left it.
    EXPECT_EQ(err.starts_with(unreachable), c.installs_at_start) << err;
    EXPECT_GT(hits("/downloads/ex5/meta.json"), before);
    EXPECT_EQ(app->host().events().front().payload, nlohmann::json(c.published));
    EXPECT_TRUE(app->host().started().empty());

    // The user's press goes for it in any case.
    const auto pressed = install_available_app_update(app->handle());
    ASSERT_FALSE(pressed.has_value());
    EXPECT_TRUE(("App update check failed: " + pressed.error()).starts_with(unreachable)) << pressed.error();
  }
}

TEST(UpdateNotice, TextsInBothLanguages) {
  UpdateNotice en = app_update_notice(false, "1.3.0-rc.1+7");
  EXPECT_EQ(en.title, "A new version of Tavrin is available");
  EXPECT_EQ(en.body, "Open Tavrin from the tray and press Update to install 1.3.0-rc.1+7.");
  UpdateNotice ja = app_update_notice(true, "1.3.0");
  EXPECT_EQ(ja.title, "Tavrin の新しいバージョンがあります");
  EXPECT_EQ(ja.title.size(), 49u);
  EXPECT_EQ(ja.body, "トレイから Tavrin を開いて「更新する」を押すと 1.3.0 に更新できます");
}

}  // namespace
}  // namespace tavrin

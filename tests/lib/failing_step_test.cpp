// A step of the background task or of a page command that throws is reported
// as that step's failure, and nothing stops or stays unanswered.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "lib/background.hpp"
#include "lib/dispatch.hpp"
#include "platform/task_runtime.hpp"
#include "support/ea_server.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGone = "the notification service went away";

class ThrowingNotifier : public DesktopNotifier {
 public:
  std::expected<void, std::string> notify(std::string, std::string) override { throw std::runtime_error(kGone); }
};

// An application whose notifier throws, with one terminal data folder in a
// sandbox Wine prefix and a download server that publishes a newer Expert
// Advisor.
class ThrowingStep : public ::testing::Test {
 protected:
  ThrowingStep() {
    fs::create_directories(home / "prefix" / "drive_c" / "users" / "trader" / "AppData" / "Roaming" / "MetaQuotes" /
                           "Terminal" / std::string(32, 'A') / "MQL5");
    server.publish("1.3.0", "EX5 1.3.0");
    server.set("/downloads/installer/latest.json", {204, ""});
    auto parts = std::make_shared<ShellParts>();
    parts->config = app_configuration();
    parts->config.download_origin = server.origin();
    parts->config.updater.endpoints = {server.origin() + "/downloads/installer/latest.json"};
    parts->icon = default_window_icon();
    parts->target = {"windows", "x86_64", "nsis"};
    parts->args = {"/opt/tavrin/tavrin"};
    parts->executable = "/opt/tavrin/tavrin";
    parts->runtime = runtime;
    fs::path folder = home / "config";
    parts->stores = std::make_shared<SettingsStores>([folder] { return std::optional(folder); }, *runtime);
    parts->notifier = std::make_shared<ThrowingNotifier>();
    parts->host = host;
    handle.emplace(parts);
  }
  ~ThrowingStep() override { runtime->stop(); }

  void publish_release(const std::string& version) {
    server.set("/downloads/installer/latest.json",
               {200, nlohmann::json{{"version", version},
                                    {"platforms",
                                     {{"windows-x86_64",
                                       {{"url", "https://127.0.0.1:1/never-fetched.exe"}, {"signature", "c2ln"}}}}}}
                         .dump()});
  }

  test::TempDir home;
  test::ScopedEnv prefix{"WINEPREFIX", (home / "prefix").c_str()};
  test::ScopedEnv user{"USER", "trader"};
  test::EaServer server;
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>();
  std::shared_ptr<test::HeadlessHost> host = std::make_shared<test::HeadlessHost>();
  std::optional<ShellHandle> handle;
};

TEST_F(ThrowingStep, TheBackgroundTaskReportsItAsTheStepsFailureAndGoesOn) {
  testing::internal::CaptureStderr();
  runtime->spawn(background_update_task(handle->clone(), false, 300ms));
  // The start-up Expert Advisor update installs, then its notification throws.
  ASSERT_TRUE(test::eventually([&] { return server.hits("/files/Tavrin.ex5") >= 1; }));
  publish_release("1.4.0");
  // Each hourly announcement throws after its event; the passes go on. A
  // pass reports its failure before the next pass starts, so the third event
  // comes after the second report.
  bool passes = test::eventually([&] { return host->events().size() >= 3; });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(passes) << err;
  EXPECT_TRUE(err.starts_with(fmt::format("EA update check failed: {}\n"
                                          "App update check failed: {}\n"
                                          "App update check failed: {}\n",
                                          kGone, kGone, kGone)))
      << err;
  EXPECT_GE(server.hits("/downloads/ex5/meta.json"), 3);
}

TEST_F(ThrowingStep, ATaskCommandIsRejectedWithTheExceptionsText) {
  std::promise<std::pair<bool, nlohmann::ordered_json>> reply;
  CommandCall call("force_check_update", nlohmann::json::object(), *handle,
                   [&reply](bool ok, nlohmann::ordered_json value) { reply.set_value({ok, std::move(value)}); });
  testing::internal::CaptureStdout();
  ASSERT_TRUE(dispatch_command(call));
  auto answer = reply.get_future();
  bool answered = answer.wait_for(20s) == std::future_status::ready;
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered);
  auto [ok, value] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, kGone);
  // The steps before the throw took place.
  EXPECT_EQ(server.hits("/files/Tavrin.ex5"), 1);
}

}  // namespace
}  // namespace tavrin

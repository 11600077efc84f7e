/*
 * Runs the update commands as plain function calls and checks what each one answers through its
 * callback. The fixture puts a signed package and its manifest on a local server, then builds a
 * headless application whose updater reads that manifest. A test calls run() with a routine and
 * compares the answer with the server's request log and the host's record of started programs.
 * Where publish() is used it must come before run(), because it creates app_. The last test has
 * its own server and application, since its routine reads from the download origin instead.
 */
#include <gtest/gtest.h>

#include "commands/update.hpp"
#include "core/updater.hpp"
#include "helpers.hpp"

namespace tavrin::test {
namespace {

// A rejection and a missing answer both leave ok false, so count tells them apart: 0 means the
// callback did not run, 2 that it ran twice.
struct Answer {
  int count = 0;
  bool ok = false;
  nlohmann::ordered_json value;
};

// Runs the command routine in this thread, as its task would, and collects its answers.
Answer run(void (*routine)(CommandCall), const ShellHandle& app) {
  // The callback holds its own reference, so the record stays valid even if the routine's call
  // outlives this function. The copy returned below is taken when the routine returns; a later
  // answer would not be in it.
  auto answer = std::make_shared<Answer>();
  routine(CommandCall("command", nlohmann::json::object(), app, [answer](bool ok, nlohmann::ordered_json value) {
    ++answer->count;
    answer->ok = ok;
    answer->value = std::move(value);
  }));
  return *answer;
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new MinisignKey(); }
  static void TearDownTestSuite() { delete key_; }

  // The package is signed correctly whatever the status codes are, so a failing status is the one
  // thing wrong. Each call replaces app_, which starts the host's records afresh, while the
  // server's request log goes on growing.
  void publish(const std::string& version, int manifest_status = 200, int package_status = 200) {
    server_.set("/package", {package_status, std::string(package_.begin(), package_.end()), "application/octet-stream"});
    const nlohmann::json manifest = {
        {"version", version},
        {"platforms",
         {{"windows-x86_64-nsis", {{"url", server_.url("/package")}, {"signature", key_->sign(package_)}}}}}};
    server_.set("/latest.json", {manifest_status, manifest.dump()});
    app_ = updater_app({server_.url("/latest.json")}, key_->pubkey());
  }

  static MinisignKey* key_;
  const Bytes package_ = bytes_of("MZ setup program");
  ReleaseServer server_;
  ScopedTempFolder temp_;
  std::unique_ptr<TestApp> app_;
};
MinisignKey* UpdateCommandsTest::key_ = nullptr;

TEST_F(UpdateCommandsTest, NoNewerRelease) {
  publish("1.2.0");
  const Answer installed = run(install_app_update, app_->handle());
  EXPECT_EQ(installed.count, 1);
  EXPECT_TRUE(installed.ok);
  // Having nothing to install is a success with the value false; the check below reports the same
  // state as null.
  EXPECT_EQ(installed.value, false);

  const Answer checked = run(check_app_update, app_->handle());
  EXPECT_TRUE(checked.ok);
  EXPECT_TRUE(checked.value.is_null());
  EXPECT_TRUE(server_.requests("/package").empty());
  EXPECT_TRUE(app_->host().started().empty());
}

TEST_F(UpdateCommandsTest, NewerReleaseCheckedThenInstalled) {
  // The leading "v" is dropped on the way: the manifest says "v1.3.0" and the check answers
  // "1.3.0".
  publish("v1.3.0");
  const Answer checked = run(check_app_update, app_->handle());
  EXPECT_TRUE(checked.ok);
  EXPECT_EQ(checked.value, "1.3.0");
  // A check reads the manifest without downloading the package, so looking for a release costs
  // little and starts nothing.
  EXPECT_TRUE(server_.requests("/package").empty());
  EXPECT_TRUE(app_->host().started().empty());

  // The headless host does not end the process, so the answer is true.
  const Answer installed = run(install_app_update, app_->handle());
  EXPECT_EQ(installed.count, 1);
  EXPECT_TRUE(installed.ok);
  EXPECT_EQ(installed.value, true);
  EXPECT_EQ(app_->host().started().size(), 1u);
  EXPECT_EQ(app_->host().pre_exit_calls(), 1);
  EXPECT_EQ(app_->host().ended(), std::vector<int>{0});
}

TEST_F(UpdateCommandsTest, ComponentErrorsAreRejectionsUnchanged) {
  struct Case {
    const char* name;
    int manifest_status;
    int package_status;
    std::string install_error;
    std::string check_error;  // empty: check succeeds
  };
  // With the package missing, the check still succeeds because it stops at the manifest. The
  // backquotes belong to the expected message.
  const std::vector<Case> cases = {
      {"manifest 404", 404, 200, "Could not fetch a valid release JSON from the remote",
       "Could not fetch a valid release JSON from the remote"},
      {"package 404", 200, 404, "`Download request failed with status: 404 Not Found`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("1.3.0", c.manifest_status, c.package_status);
    const Answer installed = run(install_app_update, app_->handle());
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.value, c.install_error);
    const Answer checked = run(check_app_update, app_->handle());
    if (c.check_error.empty()) {
      EXPECT_TRUE(checked.ok);
    } else {
      EXPECT_FALSE(checked.ok);
      EXPECT_EQ(checked.value, c.check_error);
    }
    EXPECT_TRUE(app_->host().started().empty());
  }
}

TEST_F(UpdateCommandsTest, UnreachableServerIsTheClientsError) {
  const ClosedPort closed;
  app_ = updater_app({closed.origin() + "/latest.json"}, key_->pubkey());
  for (auto routine : {install_app_update, check_app_update}) {
    const Answer answer = run(routine, app_->handle());
    EXPECT_FALSE(answer.ok);
    // Stops the test here if the value is no string, since get<std::string>() below would throw.
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("error sending request")) << answer.value;
  }
}

TEST_F(UpdateCommandsTest, OpenErrorIsARejection) {
  // The expected error concerns the configured scheme, so no server is set up for this address.
  app_ = updater_app({"http://127.0.0.1/latest.json"});
  for (auto routine : {install_app_update, check_app_update}) {
    const Answer answer = run(routine, app_->handle());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "The configured updater endpoint must use a secure protocol like `https`.");
  }
}

TEST(ForceCheckUpdateTest, AnswersNullOrTheRoutinesError) {
  ReleaseServer server;
  TestAppOptions options;
  options.config.download_origin = server.url("");
  TestApp app(options);

  // Published version no newer than none installed: nothing to do.
  server.set("/downloads/ex5/meta.json", {200, R"({"version":"0.0.0","url":"https://dl.example/Tavrin.ex5","hash":"00"})"});
  const Answer done = run(force_check_update, app.handle());
  EXPECT_EQ(done.count, 1);
  EXPECT_TRUE(done.ok);
  EXPECT_TRUE(done.value.is_null());

  server.set("/downloads/ex5/meta.json", {200, "<html></html>", "text/html"});
  // The expected text comes from calling the underlying routine on the same reply, so the test
  // pins that the error is passed on, not its wording. The assertion after it guards
  // expected.error(), which may not be called on a success.
  const auto expected = check_ea_update(app.handle());
  ASSERT_FALSE(expected.has_value());
  const Answer failed = run(force_check_update, app.handle());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, expected.error());
}

}  // namespace
}  // namespace tavrin::test

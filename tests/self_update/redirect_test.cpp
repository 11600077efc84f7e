/*
 * Runs the updater against two local servers, where the https one answers paths under /moved/ with
 * a redirect to the same path on the plain http one. Each test first publishes a manifest and a
 * package, then checks and installs through the https origin. The outcome is read from three
 * places: the returned error text, the plain server's request counts and the installer files left
 * in the temporary folder. The servers and the test body share the published data and the counts
 * under one mutex.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "platform/self_updater.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// The package served in every test. Only the bytes that get signed differ between them.
const Bytes kSetupProgram = bytes_of("MZ a setup program");

// A redirect from https down to http: the manifest, which only its transport
// vouches for, refuses it; the release package, which its signature vouches
// for, follows it.
class SelfUpdateRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts a request before looking at its path, so a hit is recorded whatever the answer is.
    plain_.routes().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++plain_hits_[request.path];
      if (request.path == "/latest.json") response.set_content(manifest_, "application/json");
      if (request.path == "/package") response.set_content(package_, "application/octet-stream");
    });
    plain_.start();
    secure_.routes().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      if (request.path == "/latest.json") {
        response.set_content(manifest_, "application/json");
      } else if (request.path.starts_with("/moved/")) {
        response.status = 302;
        // Drops the six characters of "/moved" and keeps the slash after it: "/moved/package"
        // becomes "/package" on the plain origin.
        response.set_header("Location", plain_.origin() + request.path.substr(6));
      } else {
        // "/package" itself ends here, so the package can only be had from the plain server.
        response.status = 404;
      }
    });
    secure_.start();
  }

  // A manifest of version 1.3.0 whose package is `package_url`, signed over `signed_bytes`.
  void publish(const Bytes& package, const std::string& package_url, const Bytes& signed_bytes) {
    // Signed with the key whose public half the app is given, so a signature over other bytes than
    // `package` is well formed but does not match the download.
    const nlohmann::json manifest = {
        {"version", "1.3.0"},
        {"platforms", {{"windows-x86_64-nsis", {{"url", package_url}, {"signature", key_.sign(signed_bytes)}}}}}};
    std::lock_guard lock(mutex_);
    manifest_ = manifest.dump();
    package_.assign(package.begin(), package.end());
  }

  // Only a failure to open gets a prefix. Errors of the check and the installation pass through
  // unchanged, because the tests compare their whole text.
  std::expected<void, std::string> check_and_install(const std::string& endpoint) {
    app_ = updater_app({endpoint}, key_.pubkey());
    auto updater = SelfUpdater::open(app_->handle());
    if (!updater) return std::unexpected("open: " + updater.error());
    auto release = updater->check();
    if (!release) return std::unexpected(release.error());
    // A check can succeed and still hold no release, hence the second test on the inner value.
    if (!*release) return std::unexpected("no newer release");
    return updater->install(**release);
  }

  int plain_hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A path that was never requested is inserted with a count of 0, so the function cannot be
    // const.
    return plain_hits_[path];
  }

  std::vector<fs::path> installers() const {
    std::vector<fs::path> found;
    for (const auto& folder : temp_.entries())
      if (fs::exists(folder / "Tavrin-1.3.0-installer.exe")) found.push_back(folder / "Tavrin-1.3.0-installer.exe");
    return found;
  }

  // The test CA lives in the temporary folder: made before this test points that elsewhere.
  const TestCa& ca_ = test_ca();
  MinisignKey key_;
  ScopedTempFolder temp_;
  std::mutex mutex_;
  std::string manifest_;
  std::string package_;
  std::map<std::string, int> plain_hits_;
  // Both servers come after the mutex and the data their handlers use. Members are destroyed in
  // reverse order, so the servers go first.
  HttpServer plain_;
  HttpsServer secure_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(SelfUpdateRedirectTest, ThePackageFollowsHttpsToHttp) {
  publish(kSetupProgram, secure_.origin() + "/moved/package", kSetupProgram);
  ASSERT_EQ(check_and_install(secure_.origin() + "/latest.json"), (std::expected<void, std::string>{}));
  EXPECT_EQ(plain_hits("/package"), 1);
  const auto written = installers();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(read_bytes(written[0]), kSetupProgram);
}

TEST_F(SelfUpdateRedirectTest, APackageFromThePlainHopIsStillHeldToItsSignature) {
  const Bytes published = bytes_of("MZ the published setup program");
  publish(kSetupProgram, secure_.origin() + "/moved/package", published);
  EXPECT_EQ(check_and_install(secure_.origin() + "/latest.json"),
            (std::expected<void, std::string>{std::unexpect, "The signature verification failed"}));
  // The package was fetched once, so the refusal comes from the signature and not from the
  // redirect.
  EXPECT_EQ(plain_hits("/package"), 1);
  EXPECT_TRUE(installers().empty());
  EXPECT_TRUE(app_->host().started().empty());
}

TEST_F(SelfUpdateRedirectTest, TheManifestRefusesHttpsToHttp) {
  publish(kSetupProgram, secure_.origin() + "/moved/package", kSetupProgram);
  EXPECT_EQ(check_and_install(secure_.origin() + "/moved/latest.json"),
            (std::expected<void, std::string>{
                std::unexpect, "error following redirect for url (" + plain_.origin() + "/latest.json)"}));
  // Zero hits mean the redirect was refused before any request went out to the plain server.
  EXPECT_EQ(plain_hits("/latest.json"), 0);
  EXPECT_EQ(plain_hits("/package"), 0);
}

}  // namespace
}  // namespace tavrin::test

/*
 * Exercises the whole path of a self-update, from manifest to started installer, with real
 * signatures and packages on a local server. The fixture's install() publishes one package as
 * version 1.3.0, builds a new application, then opens the updater, checks and installs. Tests
 * compare the result with two kinds of evidence: the working folder left in a private temporary
 * folder, and the host's record of starts, pre-exit calls and process ends. Working folders
 * outlive a call to install(), so tests that inspect them in a loop delete the earlier ones first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "helpers.hpp"
#include "platform/self_updater.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

using namespace std::string_view_literals;

// The NUL is part of the bytes: a setup program is binary.
const Bytes kSetupProgram = bytes_of("MZ\x90\x00 a setup program"sv);
const Bytes kInstallerPackage = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 'm', 's', 'i'};
// Signed correctly in the failure test, to show that a valid signature does not make a file of
// unknown kind installable.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};

// The application is configured with key_; other_key_ makes signatures that are well formed but
// belong to a different key. Both are made once for the suite, as each one takes a run of the
// minisign tool. The server, temporary folder and application are new for each test.
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_key_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // Serves the package under a manifest of version 1.3.0, then checks and installs.
  std::expected<void, std::string> install(const Bytes& package, const std::string& signature,
                                           std::vector<std::string> args = {"/opt/tavrin/tavrin"},
                                           int package_status = 200,
                                           UpdaterTarget target = {"windows", "x86_64", "nsis"}) {
    // Both replies and app_ are replaced on every call, so the host's records cover the latest
    // install alone. The server's request log and the temporary folder carry over.
    server_.set("/package", {package_status, std::string(package.begin(), package.end()), "application/octet-stream"});
    // The entry is filed under the first key that the updater itself derives from the target, so
    // the manifest fits whichever target a test passes.
    const nlohmann::json manifest = {
        {"version", "1.3.0"},
        {"platforms", {{platform_keys(target).front(), {{"url", server_.url("/package")}, {"signature", signature}}}}}};
    server_.set("/latest.json", {200, manifest.dump()});
    app_ = updater_app({server_.url("/latest.json")}, key_->pubkey(), std::move(args), std::move(target));
    // Has to follow the creation of app_, because the failure is set on that application's host
    // and a new one is built on each call.
    if (start_error_) app_->host().fail_starts(*start_error_);
    auto updater = SelfUpdater::open(app_->handle());
    // The prefixes "open: " and "check: " mark failures before the install step. A test that
    // expects an exact install error therefore cannot pass because an earlier step failed.
    if (!updater) return std::unexpected("open: " + updater.error());
    auto release = updater->check();
    if (!release) return std::unexpected("check: " + release.error());
    if (!*release) return std::unexpected("check: no newer release");
    return updater->install(**release);
  }

  // Returns the folders of earlier installs too, in no fixed order.
  std::vector<fs::path> working_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : temp_.entries()) {
      if (entry.filename().string().starts_with("Tavrin-")) found.push_back(entry);
    }
    return found;
  }

  // The one working folder, named after the product and version with six random characters.
  fs::path working_folder() const {
    const auto folders = working_folders();
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. Execution goes on
    // after a failure, so the empty case is handled separately before folders[0] is read.
    EXPECT_EQ(folders.size(), 1u);
    if (folders.empty()) return {};
    EXPECT_TRUE(std::regex_match(folders[0].filename().string(), std::regex("Tavrin-1\\.3\\.0-updater-[A-Za-z0-9]{6}")))
        << folders[0];
    return folders[0];
  }

  // The arguments are joined into one string before comparing, so that quoting and spacing are
  // checked as well. A failed ASSERT leaves this helper but not the test that called it.
  void expect_installer_started(const fs::path& program, const std::string& parameters) {
    const auto started = app_->host().started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, program);
    EXPECT_EQ(join_parameters(started[0].args), parameters);
    EXPECT_EQ(app_->host().pre_exit_calls(), 1);
    EXPECT_EQ(app_->host().ended(), std::vector<int>{0});
  }

  // For failures found before the host is asked to start anything: not even the pre-exit step has
  // run. A start that fails is different, as it comes after that step.
  void expect_nothing_started() {
    EXPECT_TRUE(app_->host().started().empty());
    EXPECT_EQ(app_->host().pre_exit_calls(), 0);
    EXPECT_TRUE(app_->host().ended().empty());
  }

  static MinisignKey* key_;
  static MinisignKey* other_key_;
  // Set it before calling install(), which hands it to the new host.
  std::optional<std::string> start_error_;  // every start of the host fails with it
  ReleaseServer server_;
  ScopedTempFolder temp_;
  std::unique_ptr<TestApp> app_;
};
MinisignKey* InstallTest::key_ = nullptr;
MinisignKey* InstallTest::other_key_ = nullptr;

TEST_F(InstallTest, SetupProgramInBothSignatureForms) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    // working_folder() expects exactly one folder, so the one from the previous round has to go
    // first.
    for (const auto& folder : working_folders()) fs::remove_all(folder);
    ASSERT_EQ(install(kSetupProgram, key_->sign(kSetupProgram, legacy), {"/opt/tavrin/tavrin", "--autostart"}),
              (std::expected<void, std::string>{}));
    const fs::path installer = working_folder() / "Tavrin-1.3.0-installer.exe";
    EXPECT_EQ(read_bytes(installer), kSetupProgram);
    // The downloaded bytes carry no file mode, so the updater has to make the file executable
    // itself.
    EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);
    // The program's own path is dropped and the remaining arguments follow /ARGS:
    // {"/opt/tavrin/tavrin", "--autostart"} gives "/ARGS --autostart".
    expect_installer_started(installer, "/P /R /UPDATE /ARGS --autostart");
  }
  const auto requests = server_.requests("/package");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().accept, "application/octet-stream");
  EXPECT_EQ(requests.back().user_agent, "tavrin-updater/1.2.0");
}

TEST_F(InstallTest, WindowsInstallerPackage) {
  ::unsetenv("SYSTEMROOT");
  // The target still says nsis, yet the file is saved as .msi and handed to msiexec: the package's
  // content decides, not the target. With SYSTEMROOT unset, the expected program is the bare name.
  ASSERT_TRUE(install(kInstallerPackage, key_->sign(kInstallerPackage)).has_value());
  const fs::path installer = working_folder() / "Tavrin-1.3.0-installer.msi";
  EXPECT_EQ(read_bytes(installer), kInstallerPackage);
  // The path is quoted inside the parameter string. LAUNCHAPPARGS is present but empty because the
  // application was started without arguments of its own.
  expect_installer_started("msiexec.exe", "/i \"" + installer.string() +
                                              "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
}

TEST_F(InstallTest, ZipArchivesStartTheirFirstInstaller) {
  ::unsetenv("SYSTEMROOT");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string installer;  // inside the working folder
    bool setup_program;
  };
  // In the last case bin/setup.exe comes first in the archive, but top.msi is started because it
  // lies at the top level.
  const std::vector<Case> cases = {
      {"setup program beside a text file", {{"readme.txt", "read me"}, {"Tavrin_1.3.0_x64-setup.exe", "MZ setup"}},
       "Tavrin_1.3.0_x64-setup.exe", true},
      {"Windows Installer package", {{"Tavrin_1.3.0_x64_en-US.msi", "msi"}}, "Tavrin_1.3.0_x64_en-US.msi", false},
      {"installer in a sub-folder is not taken", {{"bin/setup.exe", "MZ"}, {"top.msi", "msi"}}, "top.msi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : working_folders()) fs::remove_all(folder);
    const Bytes archive = make_zip(c.entries);
    ASSERT_EQ(install(archive, key_->sign(archive)), (std::expected<void, std::string>{}));
    // An installer from an archive keeps its entry name, unlike a bare package, which is saved as
    // Tavrin-1.3.0-installer with a matching extension.
    const fs::path installer = working_folder() / c.installer;
    EXPECT_TRUE(fs::is_regular_file(installer));
    EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);
    if (c.setup_program) {
      expect_installer_started(installer, "/P /R /UPDATE /ARGS");
    } else {
      expect_installer_started("msiexec.exe", "/i \"" + installer.string() +
                                                  "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    }
  }
}

TEST_F(InstallTest, DebianPackageInstalledByAptThenTheProgramStartsAgain) {
  const Bytes deb = make_debian_package("tavrin", "1.3.0");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> then_args;
  };
  // The last case has spaces, a semicolon, a command substitution and an empty argument. They must
  // come back as the same separate strings, which would not hold if they were joined into a shell
  // command on the way.
  const std::vector<Case> cases = {
      {"started at log-on", {"/opt/tavrin/tavrin", "--autostart"}, {"--autostart"}},
      {"started without arguments", {"/opt/tavrin/tavrin"}, {}},
      {"arguments a shell would read", {"/opt/tavrin/tavrin", "a b; rm -rf ~", "$(id)", ""},
       {"a b; rm -rf ~", "$(id)", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : working_folders()) fs::remove_all(folder);
    ASSERT_EQ(install(deb, key_->sign(deb), c.args, 200, {"linux", "x86_64", "deb"}),
              (std::expected<void, std::string>{}));
    const fs::path installer = working_folder() / "Tavrin-1.3.0-installer.deb";
    EXPECT_EQ(read_bytes(installer), deb);
    const auto started = app_->host().started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, fs::path("pkexec"));
    // The full path matters: apt-get takes an argument containing a slash as a local file, and a
    // bare word as the name of a package to look up.
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y", installer.string()}));
    // The program to start again is the first of the original arguments, and then_args holds the
    // rest in order.
    EXPECT_EQ(started[0].then_program, fs::path("/opt/tavrin/tavrin"));
    EXPECT_EQ(started[0].then_args, c.then_args);
    // The run that follows knows which release it was started after.
    EXPECT_EQ(started[0].then_env, std::vector<std::string>{"TAVRIN_UPDATE_TRIED=1.3.0"});
    EXPECT_EQ(app_->host().pre_exit_calls(), 1);
    EXPECT_EQ(app_->host().ended(), std::vector<int>{0});
  }
}

TEST_F(InstallTest, FailuresLeaveTheApplicationRunning) {
  const Bytes text_only_zip = make_zip({{"readme.txt", "no installer here"}});
  const Bytes deb = make_debian_package("tavrin", "1.3.0");
  // One flipped bit leaves the size unchanged. The case below pairs these bytes with the signature
  // of the unchanged package.
  const Bytes changed_deb = [&] {
    Bytes b = deb;
    b[b.size() / 2] ^= 0x01;
    return b;
  }();
  // An ar archive, but not a Debian package: its first member is another.
  const Bytes other_ar = [&] {
    Bytes b = deb;
    const std::string name = "control.tar.xz  ";
    // An ar archive begins with an eight-byte magic string, then the first member's header, whose
    // first field is a 16-byte name. The new name is padded with two spaces to exactly 16
    // characters, so it overwrites that field and nothing after it.
    std::copy(name.begin(), name.end(), b.begin() + 8);
    return b;
  }();
  // Followed literally, this name would put the file beside the working folder, directly in the
  // temporary folder. The loop below checks that place.
  const Bytes escaping_zip = make_zip({{"../escaped.exe", "MZ"}});
  // A signed package whose own version is not the release's: apt-get would
  // install it and the same release would be found again.
  const Bytes older_deb = make_debian_package("tavrin", "1.2.0");
  const Bytes changed = [] {
    Bytes b = kSetupProgram;
    // Turns the final "m" (0x6D) into "M" (0x4D), keeping the length the same.
    b.back() ^= 0x20;
    return b;
  }();
  struct Case {
    const char* name;
    Bytes package;
    std::string signature;
    int status;
    std::string error;
    bool error_is_prefix;
    // Tells how far the install got. Download, signature and format errors come before the working
    // folder is made; errors about the contents of a recognised package come after, and the folder
    // then stays behind.
    bool folder_made;
  };
  const std::vector<Case> cases = {
      {"package answered 404", kSetupProgram, key_->sign(kSetupProgram), 404,
       "`Download request failed with status: 404 Not Found`", false, false},
      {"package answered 500", kSetupProgram, key_->sign(kSetupProgram), 500,
       "`Download request failed with status: 500 Internal Server Error`", false, false},
      {"package changed by one byte", changed, key_->sign(kSetupProgram), 200, "The signature verification failed",
       false, false},
      {"signed with another key", kSetupProgram, other_key_->sign(kSetupProgram), 200,
       "The signature was created with a different key than the one provided", false, false},
      {"signed PNG image", kPng, key_->sign(kPng), 200, "invalid updater binary format", false, false},
      {"Debian package changed by one byte", changed_deb, key_->sign(deb), 200, "The signature verification failed",
       false, false},
      {"signed ar archive of another kind", other_ar, key_->sign(other_ar), 200, "invalid updater binary format",
       false, false},
      {"ZIP with only a text file", text_only_zip, key_->sign(text_only_zip), 200,
       "binary for the current target not found in the archive", false, true},
      {"ZIP entry outside the working folder", escaping_zip, key_->sign(escaping_zip), 200, "zip archive error: ",
       true, true},
      {"Debian package of another version", older_deb, key_->sign(older_deb), 200,
       "the Debian package is version 1.2.0, not the release's version 1.3.0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : working_folders()) fs::remove_all(folder);
    // Each case runs with the Linux deb target, including those that serve a setup program or a
    // ZIP archive.
    const auto installed = install(c.package, c.signature, {"/opt/tavrin/tavrin"}, c.status, {"linux", "x86_64", "deb"});
    ASSERT_FALSE(installed.has_value());
    if (c.error_is_prefix) {
      // Only the start of this message is fixed, so the failing text is printed to show the rest.
      EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    } else {
      EXPECT_EQ(installed.error(), c.error);
    }
    expect_nothing_started();
    EXPECT_EQ(working_folders().size(), c.folder_made ? 1u : 0u);
    EXPECT_FALSE(fs::exists(temp_.path() / "escaped.exe"));
  }
}

// An installer that cannot be started (no pkexec, a folder that forbids
// running programs) is the install's error: the windows come back and the
// process goes on.
TEST_F(InstallTest, InstallerThatCannotStartIsTheErrorAndTheProgramGoesOn) {
  // The same text serves the setup program case too, although it names pkexec: the test wants the
  // host's error passed on word for word.
  start_error_ = "cannot start pkexec: No such file or directory";
  const Bytes deb = make_debian_package("tavrin", "1.3.0");
  struct Case {
    const char* name;
    Bytes package;
    UpdaterTarget target;
  };
  const Case cases[] = {
      {"Debian package", deb, {"linux", "x86_64", "deb"}},
      {"setup program", kSetupProgram, {"windows", "x86_64", "nsis"}},
  };
  // Folders from the first round may stay, since this loop does not look at them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = install(c.package, key_->sign(c.package), {"/opt/tavrin/tavrin"}, 200, c.target);
    EXPECT_EQ(installed, (std::expected<void, std::string>(std::unexpect, *start_error_)));
    EXPECT_EQ(app_->host().pre_exit_calls(), 1);
    // Each pre-exit call is matched by one cancel, and no process end is recorded. Without the
    // cancel, the application would go on running in the state prepared for its exit.
    EXPECT_EQ(app_->host().cancel_pre_exit_calls(), 1);
    EXPECT_TRUE(app_->host().ended().empty());
  }
}

}  // namespace
}  // namespace tavrin::test

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "helpers.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// The probe program updates itself from the local server; its installer is a
// shell script that writes the parameters it was given.
class SelfUpdateProcessTest : public ::testing::Test {
 protected:
  void serve(const Bytes& package, int package_status = 200) {
    server_.set("/package", {package_status, std::string(package.begin(), package.end()), "application/octet-stream"});
    const nlohmann::json manifest = {
        {"version", "1.3.0"},
        {"platforms",
         {{"windows-x86_64-nsis", {{"url", server_.url("/package")}, {"signature", key_.sign(package)}}}}}};
    server_.set("/latest.json", {200, manifest.dump()});
    ::setenv("TAVRIN_PROBE_ENDPOINT", server_.url("/latest.json").c_str(), 1);
    ::setenv("TAVRIN_PROBE_PUBKEY", key_.pubkey().c_str(), 1);
    ::setenv("TAVRIN_PROBE_OUT", (out_dir_ / "parameters").c_str(), 1);
  }

  // Serves the package under the platform key; signed as it is unless a signature is given.
  void serve_for(const std::string& key, const Bytes& package, std::string signature = {}) {
    if (signature.empty()) signature = key_.sign(package);
    server_.set("/package", {200, std::string(package.begin(), package.end()), "application/octet-stream"});
    const nlohmann::json manifest = {
        {"version", "1.3.0"}, {"platforms", {{key, {{"url", server_.url("/package")}, {"signature", signature}}}}}};
    server_.set("/latest.json", {200, manifest.dump()});
    ::setenv("TAVRIN_PROBE_ENDPOINT", server_.url("/latest.json").c_str(), 1);
    ::setenv("TAVRIN_PROBE_PUBKEY", key_.pubkey().c_str(), 1);
    ::setenv("TAVRIN_PROBE_OUT", (out_dir_ / "parameters").c_str(), 1);
  }

  // The file, once a detached process has written it.
  static std::optional<std::string> wait_for_file(const fs::path& file,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(file)) return read_text(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  std::optional<std::string> wait_for_parameters() const { return wait_for_file(out_dir_ / "parameters"); }

  MinisignKey key_;
  ReleaseServer server_;
  ScopedTempFolder temp_;
  TempDir out_dir_;
};

const std::string kInstallerScript =
    "#!/bin/sh\n"
    "{ [ -e \"$TAVRIN_PROBE_OUT.pre-exit\" ] && echo pre-exit-done; printf '%s\\n' \"$@\"; } > \"$TAVRIN_PROBE_OUT.part\"\n"
    "mv \"$TAVRIN_PROBE_OUT.part\" \"$TAVRIN_PROBE_OUT\"\n";

TEST_F(SelfUpdateProcessTest, InstallerStartsWithTheProcessArgumentsAndTheProgramEnds) {
  serve(make_zip({{"readme.txt", "Tavrin 1.3.0"}, {"Tavrin_1.3.0_x64-setup.exe", kInstallerScript}}));
  const fs::path log = out_dir_ / "probe.log";
  EXPECT_EQ(run_program({TAVRIN_SELF_UPDATE_PROBE, "--autostart"}, log), 0) << read_text(log);
  const auto parameters = wait_for_parameters();
  ASSERT_TRUE(parameters.has_value()) << "the installer did not run";
  // The pre-exit hook has run before the installer started.
  EXPECT_EQ(*parameters, "pre-exit-done\n/P\n/R\n/UPDATE\n/ARGS\n--autostart\n");
}

TEST_F(SelfUpdateProcessTest, FailedInstallationKeepsTheProgramRunning) {
  serve(bytes_of(kInstallerScript));  // signed, but neither a setup program nor an archive
  const fs::path log = out_dir_ / "probe.log";
  EXPECT_EQ(run_program({TAVRIN_SELF_UPDATE_PROBE}, log), 1);
  EXPECT_EQ(read_text(log), "invalid updater binary format\n");
  EXPECT_FALSE(fs::exists(out_dir_ / "parameters.pre-exit"));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A Debian package: one detached process runs the stand-in pkexec first on
// PATH, and then becomes the program again, whatever pkexec answered (an
// install, a failure, a declined prompt, no authorisation), telling it which
// release it tried.
TEST_F(SelfUpdateProcessTest, DebianPackageInstalledByPkexecThenTheProgramStartsAgainWhateverTheAnswer) {
  const Bytes deb = make_debian_package("tavrin", "1.3.0");
  for (const int pkexec_exit : {0, 1, 126, 127}) {
    SCOPED_TRACE(pkexec_exit);
    TempDir out;
    TempDir bin;
    const fs::path record = out / "pkexec";
    std::ofstream(bin / "pkexec") << "#!/bin/sh\n"
                                     "{ echo \"$PPID\"; printf '%s\\n' \"$@\"; } > '" << record.string() << ".part'\n"
                                     "mv '" << record.string() << ".part' '" << record.string() << "'\n"
                                     "exit " << pkexec_exit << "\n";
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    const ScopedEnv path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
    const ScopedEnv kind("TAVRIN_PROBE_TARGET", "linux x86_64 deb");
    serve_for("linux-x86_64-deb", deb);
    ::setenv("TAVRIN_PROBE_OUT", (out / "probe").c_str(), 1);

    const fs::path log = out / "probe.log";
    ASSERT_EQ(run_program({TAVRIN_SELF_UPDATE_PROBE, "--autostart"}, log), 0) << read_text(log);
    const auto recorded = wait_for_file(record);
    ASSERT_TRUE(recorded.has_value()) << "pkexec did not run";
    const auto lines = lines_of(*recorded);
    ASSERT_EQ(lines.size(), 5u) << *recorded;
    const std::string waiter = lines[0];
    const fs::path installer = lines[4];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y"}));
    EXPECT_EQ(installer.filename(), "Tavrin-1.3.0-installer.deb");
    EXPECT_TRUE(installer.is_absolute());
    EXPECT_EQ(installer.parent_path().parent_path(), temp_.path());
    EXPECT_EQ(read_bytes(installer), deb);

    // The process that ran pkexec becomes the program, with its arguments.
    const auto restarted = wait_for_file(out / "probe.restarted");
    ASSERT_TRUE(restarted.has_value()) << "the program did not start again";
    EXPECT_EQ(lines_of(*restarted), (std::vector<std::string>{waiter, "tried 1.3.0", "--autostart"}));
    for (const auto& entry : temp_.entries()) fs::remove_all(entry);
  }
}

// Nothing to start the install with, or a package that is not the release it
// claims to be: the error is the install's, nothing runs, and the program goes on.
TEST_F(SelfUpdateProcessTest, DebianPackageThatCannotBeInstalledLeavesTheProgramRunning) {
  struct Case {
    const char* name;
    std::string package_version;
    bool pkexec_on_path;
    std::string error;
  };
  const Case cases[] = {
      {"no pkexec on PATH", "1.3.0", false, "cannot start pkexec: No such file or directory"},
      {"package of another version", "1.2.0", true, "the Debian package is version 1.2.0, not the release's version 1.3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    TempDir bin;
    const Bytes package = make_debian_package("tavrin", c.package_version);
    if (c.pkexec_on_path) {
      std::ofstream(bin / "pkexec") << "#!/bin/sh\ntouch '" << (out / "pkexec-ran").string() << "'\n";
      fs::permissions(bin / "pkexec", fs::perms::owner_all);
    }
    serve_for("linux-x86_64-deb", package);
    // Only the stand-in's folder: the machine's own pkexec, if any, is out of reach.
    const ScopedEnv path("PATH", bin.path().c_str());
    const ScopedEnv kind("TAVRIN_PROBE_TARGET", "linux x86_64 deb");
    ::setenv("TAVRIN_PROBE_OUT", (out / "probe").c_str(), 1);

    const fs::path log = out / "probe.log";
    EXPECT_EQ(run_program({TAVRIN_SELF_UPDATE_PROBE, "--autostart"}, log), 1);
    EXPECT_EQ(read_text(log), c.error + "\n");
    // The hook's mark is gone again: the windows came back.
    EXPECT_FALSE(fs::exists(out / "probe.pre-exit"));
    EXPECT_FALSE(fs::exists(out / "pkexec-ran"));
    EXPECT_FALSE(wait_for_file(out / "probe.restarted", std::chrono::milliseconds(500)).has_value());
    for (const auto& entry : temp_.entries()) fs::remove_all(entry);
  }
}

TEST_F(SelfUpdateProcessTest, UnverifiedDebianPackageRunsNothing) {
  TempDir bin;
  std::ofstream(bin / "pkexec") << "#!/bin/sh\ntouch '" << (out_dir_ / "pkexec-ran").string() << "'\n";
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  const ScopedEnv path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
  const ScopedEnv kind("TAVRIN_PROBE_TARGET", "linux x86_64 deb");
  const Bytes deb = make_debian_package("tavrin", "1.3.0");
  Bytes changed = deb;
  changed.back() ^= 0x01;
  serve_for("linux-x86_64-deb", changed, key_.sign(deb));

  const fs::path log = out_dir_ / "probe.log";
  EXPECT_EQ(run_program({TAVRIN_SELF_UPDATE_PROBE, "--autostart"}, log), 1);
  EXPECT_EQ(read_text(log), "The signature verification failed\n");
  for (const auto& entry : temp_.entries()) EXPECT_FALSE(entry.filename().string().starts_with("Tavrin-")) << entry;
  EXPECT_FALSE(fs::exists(out_dir_ / "parameters.pre-exit"));
  EXPECT_FALSE(fs::exists(out_dir_ / "pkexec-ran"));
}

}  // namespace
}  // namespace tavrin::test

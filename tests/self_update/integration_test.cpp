#include <gtest/gtest.h>

#include <chrono>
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

  // The parameters file, once the detached installer has written it.
  std::optional<std::string> wait_for_parameters() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(out_dir_ / "parameters")) return read_text(out_dir_ / "parameters");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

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

}  // namespace
}  // namespace tavrin::test

#pragma once
// The command line that starts a written installer and hands it the
// arguments the running process was started with.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_configuration.hpp"
#include "platform/release_package.hpp"

namespace tavrin {

// Set for the program started again after a Debian package's install, to the
// release's version: that run does not try the same release again by itself.
inline constexpr std::string_view kUpdateTriedVariable = "TAVRIN_UPDATE_TRIED";

struct InstallerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Started by the same detached process once the installer has ended, whatever
  // its answer (the program again, when the installer does not start it
  // itself); empty: none. then_env ("NAME=value") is set for it.
  std::filesystem::path then_program;
  std::vector<std::string> then_args;
  std::vector<std::string> then_env;
};

// One process argument inside the LAUNCHAPPARGS property of a Windows Installer package.
std::string escape_installer_property_argument(std::string_view argument);

// The program and arguments that start the installer file (a setup program or
// a Windows Installer package), handing it the process arguments.
InstallerCommand installer_command(PackageKind kind, const std::filesystem::path& installer, WindowsInstallMode mode,
                                   const std::vector<std::string>& process_args,
                                   const std::vector<std::string>& installer_args);

// A Debian package is installed by apt-get with the desktop's authorisation
// prompt (pkexec, looked up in PATH), then the program at `executable` starts
// again with the process arguments, whatever the answer: the new version after
// an install, the running one after a failure or a declined prompt. That run is
// told the release's version. The package's path is made absolute: apt-get
// takes only a path with a slash for a file.
InstallerCommand debian_package_command(const std::filesystem::path& package, const std::filesystem::path& executable,
                                        const std::vector<std::string>& process_args, std::string_view version);

// The arguments as the one parameter text of a Windows process start.
std::string join_parameters(const std::vector<std::string>& args);

}  // namespace tavrin

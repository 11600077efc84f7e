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

struct InstallerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// One process argument inside the LAUNCHAPPARGS property of a Windows Installer package.
std::string escape_installer_property_argument(std::string_view argument);

// The program and arguments that start the installer file (a setup program or
// a Windows Installer package), handing it the process arguments.
InstallerCommand installer_command(PackageKind kind, const std::filesystem::path& installer, WindowsInstallMode mode,
                                   const std::vector<std::string>& process_args,
                                   const std::vector<std::string>& installer_args);

// The arguments as the one parameter text of a Windows process start.
std::string join_parameters(const std::vector<std::string>& args);

}  // namespace tavrin

/*
 * Builds command lines as data and starts nothing itself. A Windows Installer package receives all
 * process arguments as one quoted property text, so each is escaped first and then joined by
 * spaces. A setup program gets them as separate list elements, unescaped, and a Debian install
 * keeps them for the program started afterwards.
 */
#include "platform/installer_command.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace tavrin {
namespace {

// Steps past each inserted text, so a replacement that itself contains `from`, as when one quote
// becomes four, is not scanned again and the loop ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::filesystem::path msiexec_path() {
  const char* root = std::getenv("SYSTEMROOT");
  if (root == nullptr || !is_utf8(root)) return "msiexec.exe";
  return std::string(root) + "\\System32\\msiexec.exe";
}

}  // namespace

// Inside a quoted property value Windows Installer reads a doubled quote as one literal quote, so
// `a b` becomes `""a b""`, and an empty argument becomes four quotes, an empty quoted text.
std::string escape_installer_property_argument(std::string_view argument) {
  std::string arg = lossy_utf8(argument);
  if (arg.empty()) return R"("""")";
  if (arg.find_first_of(" \"") == std::string::npos) return arg;
  replace_all(arg, "\"", R"("""")");
  // Only the value of an option is quoted: `-k=a b` becomes `-k=""a b""`.
  if (const auto equals = arg.find('='); arg.starts_with('-') && equals != std::string::npos) {
    return arg.substr(0, equals + 1) + R"("")" + arg.substr(equals + 1) + R"("")";
  }
  return R"("")" + arg + R"("")";
}

InstallerCommand installer_command(PackageKind kind, const std::filesystem::path& installer, WindowsInstallMode mode,
                                   const std::vector<std::string>& process_args,
                                   const std::vector<std::string>& installer_args) {
  InstallerCommand command;
  if (kind == PackageKind::WindowsInstaller) {
    command.program = msiexec_path();
    // The path carries its own quotes because join_parameters adds none.
    command.args = {"/i", "\"" + installer.string() + "\""};
    switch (mode) {
      case WindowsInstallMode::Passive:
        command.args.push_back("/passive");
        break;
      case WindowsInstallMode::Quiet:
        command.args.push_back("/quiet");
        break;
      case WindowsInstallMode::BasicUi:
        command.args.push_back("/qb+");
        break;
    }
    command.args.push_back("/promptrestart");
    command.args.insert(command.args.end(), installer_args.begin(), installer_args.end());
    command.args.push_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> escaped;
    for (const auto& arg : process_args) escaped.push_back(escape_installer_property_argument(arg));
    // The arguments `-v` and `a b` give `LAUNCHAPPARGS="-v ""a b"""`.
    command.args.push_back("LAUNCHAPPARGS=\"" + join_parameters(escaped) + "\"");
    return command;
  }
  command.program = installer;
  switch (mode) {
    case WindowsInstallMode::Passive:
      command.args = {"/P", "/R"};
      break;
    case WindowsInstallMode::Quiet:
      command.args = {"/S", "/R"};
      break;
    case WindowsInstallMode::BasicUi:
      break;
  }
  command.args.push_back("/UPDATE");
  command.args.push_back("/ARGS");
  command.args.insert(command.args.end(), process_args.begin(), process_args.end());
  command.args.insert(command.args.end(), installer_args.begin(), installer_args.end());
  return command;
}

InstallerCommand debian_package_command(const std::filesystem::path& package, const std::filesystem::path& executable,
                                        const std::vector<std::string>& process_args, std::string_view version) {
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(package, ec);
  // On failure the path stays as it was given.
  if (ec) file = package;
  return {.program = "pkexec",
          .args = {"/usr/bin/apt-get", "install", "-y", file.string()},
          .then_program = executable,
          .then_args = process_args,
          .then_env = {std::string(kUpdateTriedVariable) + "=" + std::string(version)}};
}

// Quotes nothing, so an argument with a space must arrive already quoted: `a b` and `c` give `a b
// c`.
std::string join_parameters(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

}  // namespace tavrin

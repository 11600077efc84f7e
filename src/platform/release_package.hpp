#pragma once
// The verified release package on disk: its kind from its first bytes, the
// working folder in the temporary folder, and the installer written there.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";
inline constexpr std::string_view kBinaryNotInArchive = "binary for the current target not found in the archive";

// A Debian package is an ar archive whose first member is "debian-binary".
enum class PackageKind { Zip, SetupProgram, WindowsInstaller, DebianPackage };

// From the package's first bytes.
std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> package);

// A new folder "<product>-<version>-updater-" and six random characters in the
// temporary folder, open to this user only.
std::expected<std::filesystem::path, std::string> make_working_folder(std::string_view product_name,
                                                                      std::string_view version);

struct WrittenInstaller {
  std::filesystem::path file;
  PackageKind kind;  // never Zip: the installer found inside one
};

// Writes the package of that kind into the folder: the file
// "<product>-<version>-installer" with its ending (".exe", ".msi", ".deb"), or a ZIP archive's contents,
// whose first setup program or Windows Installer package is the installer.
std::expected<WrittenInstaller, std::string> write_installer(std::span<const std::uint8_t> package, PackageKind kind,
                                                             const std::filesystem::path& folder,
                                                             std::string_view product_name, std::string_view version);

// The Version field of a Debian package file, as dpkg-deb reads it.
std::expected<std::string, std::string> debian_package_version(const std::filesystem::path& package);

}  // namespace tavrin

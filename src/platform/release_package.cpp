/*
 * Turns the bytes of a release package into an installer file that can be started. The kind is
 * told from the leading bytes, a fresh private folder is made, and the package is written there
 * or, for a ZIP archive, unpacked and searched for its installer. For Debian packages a separate
 * step asks dpkg-deb for the version in the finished file. The functions share no state beyond the
 * kind and paths the caller passes from one to the next, and failures come back as text.
 */
#include "platform/release_package.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/file_system.hpp"
#include "platform/zip_archive.hpp"

namespace tavrin {
namespace {

// The engine is seeded once per thread. The result need not be unique, since make_working_folder
// notices a name that is taken and asks for another.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, ' ');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

// "!<arch>\n", then the first member's header, whose 16-byte name field holds
// "debian-binary" padded with blanks (GNU ar ends the name with a "/").
bool is_debian_package(std::span<const std::uint8_t> package) {
  constexpr std::string_view kMagic = "!<arch>\n";
  constexpr std::string_view kFirstMember = "debian-binary";
  constexpr std::size_t kNameField = 16;
  if (package.size() < kMagic.size() + kNameField) return false;
  const std::string_view head(reinterpret_cast<const char*>(package.data()), kMagic.size() + kNameField);
  if (!head.starts_with(kMagic)) return false;
  // What remains is exactly the 16-byte name field. "debian-binary/" fills 14 of them, so two
  // blanks go first and then the slash; the reverse order would leave the slash in place.
  std::string_view name = head.substr(kMagic.size());
  while (name.ends_with(' ')) name.remove_suffix(1);
  if (name.ends_with('/')) name.remove_suffix(1);
  return name == kFirstMember;
}

}  // namespace

// Length is tested before the bytes are compared, so an empty or very short package matches no
// prefix and ends in the format error.
std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> package) {
  const auto starts_with = [&](std::initializer_list<std::uint8_t> prefix) {
    return package.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), package.begin());
  };
  if (starts_with({0x50, 0x4B, 0x03, 0x04}) || starts_with({0x50, 0x4B, 0x05, 0x06}) ||
      starts_with({0x50, 0x4B, 0x07, 0x08}) || starts_with({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) {
    return PackageKind::Zip;
  }
  if (starts_with({'M', 'Z'})) return PackageKind::SetupProgram;
  if (starts_with({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::WindowsInstaller;
  if (is_debian_package(package)) return PackageKind::DebianPackage;
  return std::unexpected(std::string(kInvalidBinaryFormat));
}


std::expected<std::filesystem::path, std::string> make_working_folder(std::string_view product_name,
                                                                      std::string_view version) {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto folder = temp / fmt::format("{}-{}-updater-{}", product_name, version, random_suffix());
    // Only this user may put files where the installer will be started from.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    // mkdir refuses a name that already exists, so a folder returned from here is new and empty.
    // Only that refusal is worth another random name; a full disk or a missing permission would
    // fail the same way each time.
    if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  }
  return std::unexpected(fmt::format("{}: {}", temp.string(), std::strerror(EEXIST)));
}

std::expected<WrittenInstaller, std::string> write_installer(std::span<const std::uint8_t> package, PackageKind kind,
                                                             const std::filesystem::path& folder,
                                                             std::string_view product_name, std::string_view version) {
  std::filesystem::path installer;
  if (kind == PackageKind::Zip) {
    if (auto extracted = extract_zip(package, folder); !extracted) return std::unexpected(extracted.error());
    std::error_code ec;
    // Only the top level of the unpacked folder is searched, and the endings must be in lower
    // case. The kind parameter is overwritten with what was found, because the caller chooses the
    // start command by it.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".exe") || name.ends_with(".msi")) {
        installer = it->path();
        kind = name.ends_with(".exe") ? PackageKind::SetupProgram : PackageKind::WindowsInstaller;
        break;
      }
    }
    // A failed step also ends the loop, so this test must come before the empty one; otherwise a
    // read error would be reported as an archive without an installer.
    if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
    if (installer.empty()) return std::unexpected(std::string(kBinaryNotInArchive));
  } else {
    const char* extension = kind == PackageKind::SetupProgram       ? ".exe"
                            : kind == PackageKind::WindowsInstaller ? ".msi"
                                                                    : ".deb";
    installer = folder / fmt::format("{}-{}-installer{}", product_name, version, extension);
    if (auto written = FileSystem::write_file(installer, package); !written) {
      return std::unexpected(fmt::format("{}: {}", installer.string(), written.error()));
    }
  }

#ifndef _WIN32
  std::error_code ec;
  // The execute bits are added to the mode the file already has, so its read and write bits stay
  // as they were.
  std::filesystem::permissions(installer,
                               std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", installer.string(), ec.message()));
#endif
  return WrittenInstaller{installer, kind};
}

// Runs dpkg-deb as a child with both its output streams on one pipe, reads to the end, reaps the
// child and only then judges the exit status. The text is therefore either the version or the
// reason for the failure.
std::expected<std::string, std::string> debian_package_version(const std::filesystem::path& package) {
  // dpkg's own reader knows every form of the control member; by its absolute
  // path, whatever PATH holds.
  static constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
  const auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("cannot read the version of {}: {}", package.string(), why));
  };
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 onto 1
  // and 2 lose that flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0) return failed(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::string file = package.string();
  char* argv[] = {const_cast<char*>(kDpkgDeb), const_cast<char*>("--field"), file.data(),
                  const_cast<char*>("Version"), nullptr};
  char* envp[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kDpkgDeb, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before reading starts: while it is open, read would not
  // report end of file and the loop below would hang.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return failed(fmt::format("cannot start {}: {}", kDpkgDeb, std::strerror(spawned)));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 64 KiB the output is still read but no longer kept, so the child cannot block on a full
    // pipe.
    if (text.size() < (1u << 16)) text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(text.empty() ? "dpkg-deb failed" : text);
  // A line break left inside the text means more than one line came back. A warning printed beside
  // the version is refused here too, as both streams share the pipe.
  if (text.empty() || text.find('\n') != std::string::npos) return failed("no single Version field");
  return text;
}

}  // namespace tavrin

#pragma once
// The self-update component: reads the update manifest from the configured
// endpoints, decides whether it names a newer release, and installs one: the
// package is downloaded, its minisign signature verified with the configured
// public key, its installer written to a working folder in the temporary
// folder and started, and the process ends.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_configuration.hpp"
#include "platform/semantic_version.hpp"
#include "platform/shell_handle.hpp"

namespace tavrin {

// The component's own product token, not the Expert Advisor client's.
inline constexpr std::string_view kUpdaterUserAgent = "tavrin-updater/1.2.0";
// Bound on a manifest body; the package is bounded by the client's default.
inline constexpr std::size_t kManifestMaxBytes = std::size_t(1) << 20;

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoExtractPath = "Failed to determine updater package extract path.";
inline constexpr std::string_view kNoValidReleaseJson = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kFlatUrlMissing = "the `url` field was not set on the updater response";
inline constexpr std::string_view kFlatSignatureMissing = "the `signature` field was not set on the updater response";
inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";
inline constexpr std::string_view kBinaryNotInArchive = "binary for the current target not found in the archive";

// Reads an absolute URL; the error is the URL reader's text.
std::expected<void, std::string> read_url(std::string_view text);

// Refuses an endpoint that is not an https URL ("The configured updater
// endpoint must use a secure protocol like `https`."); the shell checks it at start.
std::expected<void, std::string> check_updater_endpoints(const UpdaterConfig& settings);

// Reads an RFC 3339 date and time; the error is the date reader's text.
std::expected<void, std::string> read_rfc3339(std::string_view text);

// A member name that occurs more than once in one object. `path` leads from
// the document's top to that object: member names, and array indices in decimal.
struct DuplicateMember {
  std::vector<std::string> path;
  std::string name;
};

// A JSON document, with its duplicate members in document order (the value
// keeps the last of each).
struct JsonDocument {
  nlohmann::json value;
  std::vector<DuplicateMember> duplicates;
};
// None when the bytes are not JSON.
std::optional<JsonDocument> parse_json_document(std::span<const std::uint8_t> bytes);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Present: the per-platform form; none: the flat form.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;

  // The object form or the array of six values; the error is the reader's text.
  static std::expected<UpdateManifest, std::string> read(const JsonDocument& document);

  // The entry of the first platform key that fits.
  std::expected<PlatformEntry, std::string> platform_entry(const std::vector<std::string>& keys) const;
};

// "windows-x86_64-nsis" (only with a known installer kind), then "windows-x86_64".
std::vector<std::string> platform_keys(const UpdaterTarget& target);

// The endpoint with its eight variables replaced, read as a URL again.
std::expected<std::string, std::string> endpoint_url(std::string_view endpoint, std::string_view current_version,
                                                     const UpdaterTarget& target);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The configured headers, with the Accept header added when they hold none
// (header names compare without regard to case).
HttpHeaders with_default_accept(const HttpHeaders& configured, std::string_view accept);

enum class PackageKind { Zip, SetupProgram, WindowsInstaller };

// From the package's first bytes.
std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> package);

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

class AvailableRelease {
 public:
  AvailableRelease(SemanticVersion version, std::string current_version, PlatformEntry package,
                   std::optional<std::string> notes, std::optional<std::string> pub_date, nlohmann::json manifest)
      : version_(std::move(version)),
        current_version_(std::move(current_version)),
        package_(std::move(package)),
        notes_(std::move(notes)),
        pub_date_(std::move(pub_date)),
        manifest_(std::move(manifest)) {}

  // The normal form, without a leading "v".
  std::string version() const { return version_.to_string(); }
  const std::string& current_version() const { return current_version_; }
  const std::string& download_url() const { return package_.url; }
  const std::string& signature() const { return package_.signature; }
  const std::optional<std::string>& notes() const { return notes_; }
  const std::optional<std::string>& pub_date() const { return pub_date_; }
  const nlohmann::json& manifest() const { return manifest_; }

 private:
  SemanticVersion version_;
  std::string current_version_;
  PlatformEntry package_;
  std::optional<std::string> notes_;
  std::optional<std::string> pub_date_;
  nlohmann::json manifest_;
};

class SelfUpdater {
 public:
  // Built anew from the configuration, the process arguments and the target of the handle.
  static std::expected<SelfUpdater, std::string> open(const ShellHandle& app);

  // A newer release, none, or an error.
  std::expected<std::optional<AvailableRelease>, std::string> check() const;

  // Downloads, verifies and starts the installer, then ends the process.
  // Returns success only when ending the process returned (a host that does not end it).
  std::expected<void, std::string> install(const AvailableRelease& release) const;

 private:
  SelfUpdater(ShellHandle app, SemanticVersion current_version) : app_(std::move(app)), current_version_(std::move(current_version)) {}

  std::expected<std::filesystem::path, std::string> make_working_folder(const std::string& version) const;

  ShellHandle app_;
  SemanticVersion current_version_;
  // The program configures no headers of its own.
  HttpHeaders headers_;
};

}  // namespace tavrin

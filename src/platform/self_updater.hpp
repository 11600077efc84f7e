#pragma once
// The self-update component: reads the update manifest from the configured
// endpoints, decides whether it names a newer release, and installs one: the
// package is downloaded, its minisign signature verified with the configured
// public key, its installer written to a working folder in the temporary
// folder and started, and the process ends.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/app_configuration.hpp"
#include "platform/installer_command.hpp"
#include "platform/release_package.hpp"
#include "platform/semantic_version.hpp"
#include "platform/shell_handle.hpp"
#include "platform/update_endpoints.hpp"
#include "platform/update_manifest.hpp"

namespace tavrin {

// The component's own product token, not the Expert Advisor client's.
inline constexpr std::string_view kUpdaterUserAgent = "tavrin-updater/1.2.0";
// Bound on a manifest body; the package is bounded by the client's default.
inline constexpr std::size_t kManifestMaxBytes = std::size_t(1) << 20;

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoExtractPath = "Failed to determine updater package extract path.";
inline constexpr std::string_view kNoValidReleaseJson = "Could not fetch a valid release JSON from the remote";

class AvailableRelease {
 public:
  AvailableRelease(SemanticVersion version, std::string current_version, PlatformEntry package,
                   std::optional<std::string> notes, std::optional<std::string> pub_date, std::string manifest)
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
  // The manifest's text as received.
  const std::string& manifest() const { return manifest_; }

 private:
  SemanticVersion version_;
  std::string current_version_;
  PlatformEntry package_;
  std::optional<std::string> notes_;
  std::optional<std::string> pub_date_;
  std::string manifest_;
};

class SelfUpdater {
 public:
  // Built anew from the configuration, the process arguments and the target of the handle.
  static std::expected<SelfUpdater, std::string> open(const ShellHandle& app);

  // A newer release, none, or an error.
  std::expected<std::optional<AvailableRelease>, std::string> check() const;

  // Downloads, verifies and starts the installer, then ends the process. An
  // installer that cannot be started is the error, and the process goes on.
  // Returns success only when ending the process returned (a host that does not end it).
  std::expected<void, std::string> install(const AvailableRelease& release) const;

 private:
  SelfUpdater(ShellHandle app, SemanticVersion current_version) : app_(std::move(app)), current_version_(std::move(current_version)) {}

  ShellHandle app_;
  SemanticVersion current_version_;
  // The program configures no headers of its own.
  HttpHeaders headers_;
};

}  // namespace tavrin

/*
 * Drives an update in three steps: open checks the configuration before any network use, check
 * asks the endpoints in order for a manifest and compares versions, and install downloads,
 * verifies, writes and starts the package. The release that check returns carries the address and
 * signature install needs, so the manifest is not fetched again. Errors travel as text, and
 * install undoes the announced exit if the installer does not start.
 */
#include "platform/self_updater.hpp"

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "platform/minisign.hpp"

namespace tavrin {
namespace {

bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::expected<SelfUpdater, std::string> SelfUpdater::open(const ShellHandle& app) {
  const UpdaterConfig& settings = app.config().updater;
  if (settings.endpoints.empty()) return std::unexpected(std::string(kNoEndpoints));
  if (auto secure = check_updater_endpoints(settings); !secure) return std::unexpected(secure.error());
  auto current = SemanticVersion::parse(app.config().version);
  if (!current) return std::unexpected(current.error());
  if (app.executable().parent_path().empty()) return std::unexpected(std::string(kNoExtractPath));
  return SelfUpdater(app, std::move(*current));
}

std::expected<std::optional<AvailableRelease>, std::string> SelfUpdater::check() const {
  const UpdaterTarget& target = app_.updater_target();
  const std::string current_text = app_.config().version;
  const HttpHeaders headers = with_default_accept(headers_, "application/json");

  // Holds the latest transport or manifest error while later endpoints are tried. A status outside
  // 2xx leaves it alone: if the first endpoint is unreachable and the second answers 500, the
  // first one's error is reported, while 500 from both gives the general message.
  std::optional<std::string> remembered;
  std::optional<UpdateManifest> manifest;
  std::string received;
  for (const auto& endpoint : app_.config().updater.endpoints) {
    auto url = endpoint_url(endpoint, current_text, target);
    if (!url) return std::unexpected(url.error());
    // The manifest decides what gets installed, and only its transport vouches for it.
    auto client = HttpClient::create({.user_agent = std::string(kUpdaterUserAgent),
                                      .max_body_bytes = kManifestMaxBytes,
                                      .https_to_http = HttpsToHttp::Refuse});
    if (!client) return std::unexpected(client.error());
    auto response = client->get(*url, headers);
    if (!response) {
      remembered = response.error();
      continue;
    }
    const int status = response->status();
    // 204 means there is no update. It ends the search at once, and an error remembered from an
    // earlier endpoint is dropped.
    if (status == 204) return std::nullopt;
    if (!is_2xx(status)) continue;
    auto body = response->bytes();
    if (!body) return std::unexpected(body.error());
    // The result has two layers. An outer failure stops the whole check, while an inner one is
    // remembered and the next endpoint gets its turn.
    auto read = UpdateManifest::read(*body);
    if (!read) return std::unexpected(http_error_text(kDecodeError, response->url()));
    if (!*read) {
      remembered = read->error();
      continue;
    }
    // Needed because the test after the loop looks at the remembered error first; an earlier
    // endpoint's failure would otherwise hide this manifest.
    remembered.reset();
    manifest = std::move(**read);
    received.assign(body->begin(), body->end());
    break;
  }
  if (remembered) return std::unexpected(*remembered);
  if (!manifest) return std::unexpected(std::string(kNoValidReleaseJson));

  // An equal or older version is not offered. Build metadata counts, so 1.0.0+2 is newer than
  // 1.0.0.
  const bool newer = SemanticVersion::compare(manifest->version, current_version_) > 0;
  // The entry is chosen for every manifest, so a manifest without one fails even when not newer.
  auto entry = manifest->platform_entry(platform_keys(target));
  if (!entry) return std::unexpected(entry.error());
  if (!newer) return std::nullopt;
  return AvailableRelease(manifest->version, current_text, std::move(*entry), manifest->notes, manifest->pub_date,
                          std::move(received));
}

std::expected<void, std::string> SelfUpdater::install(const AvailableRelease& release) const {
  // The package is checked against its signature, wherever it comes from.
  auto client = HttpClient::create({.user_agent = std::string(kUpdaterUserAgent), .https_to_http = HttpsToHttp::Follow});
  if (!client) return std::unexpected(client.error());
  auto response = client->get(release.download_url(), with_default_accept(headers_, "application/octet-stream"));
  if (!response) return std::unexpected(response.error());
  if (!is_2xx(response->status())) {
    return std::unexpected(fmt::format("`Download request failed with status: {}`", status_text(response->status())));
  }
  auto package = response->bytes();
  if (!package) return std::unexpected(package.error());

  const UpdaterConfig& settings = app_.config().updater;
  // This must stay ahead of everything that interprets the package or writes it to disk: the
  // download may follow a redirect to plain HTTP, so the signature alone vouches for the bytes.
  if (auto verified = minisign::verify(*package, settings.pubkey, release.signature()); !verified) {
    return std::unexpected(verified.error());
  }
  auto kind = package_kind(*package);
  if (!kind) return std::unexpected(kind.error());

  const std::string version = release.version();
  auto folder = make_working_folder(app_.config().product_name, version);
  if (!folder) return std::unexpected(folder.error());
  auto installer = write_installer(*package, *kind, *folder, app_.config().product_name, version);
  if (!installer) return std::unexpected(installer.error());

  // apt-get installs whatever version the file holds: it must be the one the
  // release names, or the program would find the same release again after it.
  if (installer->kind == PackageKind::DebianPackage) {
    auto package_version = debian_package_version(installer->file);
    if (!package_version) return std::unexpected(package_version.error());
    // The texts are compared as they stand, so a file marked 1.2.0-1 is refused for release 1.2.0.
    if (*package_version != version) {
      return std::unexpected(
          fmt::format("the Debian package is version {}, not the release's version {}", *package_version, version));
    }
  }

  const auto& args = app_.args();
  // The program path at index 0 is left out. An empty list needs its own case, because stepping
  // past the first element would leave the range.
  const std::vector<std::string> process_args(args.empty() ? args.end() : args.begin() + 1, args.end());
  const InstallerCommand command =
      installer->kind == PackageKind::DebianPackage
          ? debian_package_command(installer->file, app_.executable(), process_args, version)
          : installer_command(installer->kind, installer->file, settings.install_mode, process_args,
                              settings.installer_args);

  // Called before the start, since the process ends right after a successful one; the failure
  // branch below takes it back with cancel_pre_exit.
  app_.host().pre_exit();
  // An empty then_program means one program is started alone; otherwise the second is handed over
  // together with its own arguments and environment.
  auto started = command.then_program.empty()
                     ? app_.host().start_detached(command.program, command.args)
                     : app_.host().start_detached_then(command.program, command.args, command.then_program,
                                                       command.then_args, command.then_env);
  // An installer that did not start changes nothing: the program goes on.
  if (!started) {
    app_.host().cancel_pre_exit();
    return std::unexpected(started.error());
  }
  app_.host().end_process(0);
  return {};
}

}  // namespace tavrin

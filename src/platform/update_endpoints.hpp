#pragma once
// Where the manifest is asked for: the endpoint URLs with their variables, the
// platform keys of this build, the request headers; and the URL and date
// readers that the manifest's members go through.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_configuration.hpp"
#include "platform/shell_handle.hpp"

namespace tavrin {

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Reads an absolute URL; the error is the URL reader's text.
std::expected<void, std::string> read_url(std::string_view text);

// Refuses an endpoint that is not an https URL ("The configured updater
// endpoint must use a secure protocol like `https`."); the shell checks it at start.
std::expected<void, std::string> check_updater_endpoints(const UpdaterConfig& settings);

// Reads an RFC 3339 date and time; the error is the date reader's text.
std::expected<void, std::string> read_rfc3339(std::string_view text);

// "windows-x86_64-nsis" (only with a known installer kind), then "windows-x86_64".
std::vector<std::string> platform_keys(const UpdaterTarget& target);

// The endpoint with its eight variables replaced, read as a URL again.
std::expected<std::string, std::string> endpoint_url(std::string_view endpoint, std::string_view current_version,
                                                     const UpdaterTarget& target);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The configured headers, with the Accept header added when they hold none
// (header names compare without regard to case).
HttpHeaders with_default_accept(const HttpHeaders& configured, std::string_view accept);

}  // namespace tavrin

#pragma once
// The application's own update: installing a newer release, and looking for one.
#include <expected>
#include <optional>
#include <string>

#include "platform/shell_handle.hpp"

namespace tavrin {

// true: a newer release's installer was started (the process normally ends
// first); false: no newer release, or only the release `not_version`; or the
// self-update component's error text.
std::expected<bool, std::string> install_available_app_update(const ShellHandle& app,
                                                              const std::optional<std::string>& not_version = {});

// The version text of a newer release, none, or the component's error text.
std::expected<std::optional<std::string>, std::string> find_available_app_update(const ShellHandle& app);

}  // namespace tavrin

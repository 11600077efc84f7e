#pragma once
// The Expert Advisor update routine.
#include <expected>
#include <string>
#include <string_view>

#include "platform/shell_handle.hpp"

namespace tavrin {

// True exactly when `published` is a greater semantic version than `installed`
// (an invalid installed text counts as 0.0.0).
std::expected<bool, std::string> is_newer_version(std::string_view published, std::string_view installed);

// Fetches the metadata, and installs a newer published file into every
// terminal data folder found, with a notification.
std::expected<void, std::string> check_ea_update(const ShellHandle& app);

}  // namespace tavrin

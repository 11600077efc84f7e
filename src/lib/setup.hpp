#pragma once
// Start-up: the entry routine and the one-time setup step.
#include <expected>
#include <string>
#include <vector>

#include "platform/shell/app_shell.hpp"

namespace tavrin {

inline constexpr std::string_view kAutostartArg = "--autostart";
inline constexpr std::string_view kAutostartInitializedKey = "autostart_initialized";

// True when any argument, the program path included, is exactly "--autostart".
bool has_autostart_arg(const std::vector<std::string>& args);

// Registers start at log-on once per settings store.
std::expected<void, std::string> init_autostart(StartingApp& app);

std::expected<void, std::string> setup_app(StartingApp& app);

// Builds the application in the shell and runs it; does not return while the program runs.
int run();

}  // namespace tavrin

#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin {

// Starts the program with the arguments in a session of its own, not a child
// of this process (so nothing is left to reap); returns once it is started.
// program without a '/' is looked up in PATH.
std::expected<void, std::string> start_detached_process(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

}  // namespace tavrin

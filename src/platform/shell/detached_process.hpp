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

// As above, and the same detached process, once the program has ended (with
// any exit status) and this process has ended, replaces itself with
// then_program and then_args, its environment this process's with then_env
// ("NAME=value" each) set over it. A program that cannot be started is the
// error, and then nothing more runs. No shell is involved: each argument
// reaches its program as it is. The detached process keeps none of this
// process's files open but standard input, output and error.
std::expected<void, std::string> start_detached_then(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& then_program,
                                                     const std::vector<std::string>& then_args,
                                                     const std::vector<std::string>& then_env = {});

}  // namespace tavrin

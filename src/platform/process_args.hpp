#pragma once
#include <string>
#include <vector>

namespace tavrin::ProcessArgs {

// The command-line arguments of this process, the program path first.
std::vector<std::string> args();

}  // namespace tavrin::ProcessArgs

#pragma once
// The page's installation command.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/command_call.hpp"

namespace tavrin {

struct InstallResult {
  std::uint64_t success = 0;
  std::uint64_t fail = 0;
};

// Compact JSON, `success` first.
nlohmann::ordered_json to_json(const InstallResult& result);

// Installs the published file into the call's `targetPaths`.
void install_ex5(CommandCall call);

}  // namespace tavrin

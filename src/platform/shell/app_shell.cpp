#include "platform/shell/app_shell.hpp"

#include <algorithm>
#include <cctype>

namespace tavrin {

std::expected<void, std::string> check_updater_endpoints(const UpdaterConfig& updater) {
  for (const auto& endpoint : updater.endpoints) {
    std::string scheme = endpoint.substr(0, endpoint.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "https" || endpoint.find("://") == std::string::npos)
      return std::unexpected("The configured updater endpoint must use a secure protocol like `https`.");
  }
  return {};
}

}  // namespace tavrin

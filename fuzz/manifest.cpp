// The update manifest, read as the self-update check reads an endpoint's
// body, then the entry of the platform keys of both systems.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = tavrin::UpdateManifest::read(std::span<const std::uint8_t>(data, size));
  if (!read || !*read) return 0;
  const tavrin::UpdateManifest& manifest = **read;
  static const std::vector<std::string> kWindows{"windows-x86_64-nsis", "windows-x86_64"};
  static const std::vector<std::string> kLinux{"linux-x86_64-deb", "linux-x86_64"};
  (void)manifest.platform_entry(kWindows);
  (void)manifest.platform_entry(kLinux);
  (void)manifest.version.to_string();
  return 0;
}

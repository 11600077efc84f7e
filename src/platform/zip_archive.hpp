#pragma once
// Extraction of a release package that is a ZIP archive.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

// Whether the entry name stays inside the folder it is extracted into: not
// absolute, no drive letter, no ".." part (either slash counts as a separator).
bool zip_entry_name_is_safe(std::string_view name);

// Extracts every entry into the folder, which must exist. An entry whose name
// would land outside it fails the whole extraction before anything is written.
std::expected<void, std::string> extract_zip(std::span<const std::uint8_t> archive,
                                             const std::filesystem::path& folder);

}  // namespace tavrin

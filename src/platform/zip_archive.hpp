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

// The most that extracting one archive writes, all entries together.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t(2) << 30;

// Extracts every entry into the folder, which must exist. An entry whose name
// would land outside it fails the whole extraction before anything is written.
// The bytes are counted as they are written, whatever the archive's headers
// claim: the write that would pass max_bytes fails the extraction instead.
std::expected<void, std::string> extract_zip(std::span<const std::uint8_t> archive, const std::filesystem::path& folder,
                                             std::uint64_t max_bytes = kMaxExtractedBytes);

}  // namespace tavrin

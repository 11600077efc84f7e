#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tavrin::FileSystem {

// A temporary file of ours older than this, and not locked by a write in
// progress, is a leftover of an interrupted write.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// Creates the folder and every missing parent; an existing folder is no error.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// Replaces the file's contents as a whole: the bytes go to a temporary file in
// the same folder, "<name>.<8 of a-z0-9>.tmp", which is locked while it is
// written, flushed and renamed over the destination, so a crash or a full disk
// never leaves a truncated file. The temporary file is removed on failure.
// After a successful write, the stale temporary files of earlier writes of
// the same name in that folder are removed (see kStaleTempAge).
std::expected<void, std::string> write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// The whole contents of a regular file (links followed), at most max_size
// bytes. Anything else, such as a pipe or a device, is refused without
// waiting on it, and so is a larger file.
std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& file,
                                                                        std::size_t max_size);

// The operating system's text for an error number.
std::string error_text(int error_number);

}  // namespace tavrin::FileSystem

#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tavrin::FileSystem {

// Creates the folder and every missing parent; an existing folder is no error.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// Replaces the file's contents as a whole: the bytes go to a temporary file in
// the same folder, which is flushed and renamed over the destination, so a
// crash or a full disk never leaves a truncated file. The temporary file is
// removed on failure.
std::expected<void, std::string> write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// The operating system's text for an error number.
std::string error_text(int error_number);

}  // namespace tavrin::FileSystem

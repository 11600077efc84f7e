#pragma once
// Writing the Expert Advisor into the terminals and recording its version.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/downloader.hpp"
#include "platform/shell_handle.hpp"

namespace tavrin {

inline constexpr std::string_view kStoreFile = "store.json";
inline constexpr std::string_view kEx5VersionKey = "ex5_version";
inline constexpr std::string_view kEx5FileName = "Tavrin.ex5";

struct InstallCounts {
  std::uint64_t success = 0;
  std::uint64_t fail = 0;
};

// <target>/MQL5/Experts/Tavrin.ex5
std::filesystem::path ex5_destination(const std::string& target);

// Writes the bytes into every target and counts; never fails as a whole.
InstallCounts write_ex5_to_targets(const std::vector<std::string>& targets, std::span<const std::uint8_t> bytes);

// Downloads and checks the file that meta names, writes it into every target,
// and records meta.version when at least one folder was written.
std::expected<InstallCounts, std::string> install_ea(const ShellHandle& app, const Meta& meta,
                                                     const std::vector<std::string>& targets);

}  // namespace tavrin

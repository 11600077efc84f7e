#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tavrin::Sha256 {

std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> data);
// 64 lower-case hexadecimal characters.
std::string to_hex(const std::array<std::uint8_t, 32>& digest);

}  // namespace tavrin::Sha256

#include "platform/sha256.hpp"

#include <openssl/evp.h>

namespace tavrin::Sha256 {

std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

std::string to_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace tavrin::Sha256

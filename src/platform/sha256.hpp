#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tavrin::Sha256 {

std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> data);
// 64 lower-case hexadecimal characters.
std::string to_hex(const std::array<std::uint8_t, 32>& digest);

// The digest of data given in pieces, so that a body can be hashed while it
// is received.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> piece);
  // The digest of every piece given; called once, at the end.
  std::array<std::uint8_t, 32> finish();

 private:
  void* context_;  // EVP_MD_CTX
};

}  // namespace tavrin::Sha256

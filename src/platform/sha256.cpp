#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <new>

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

namespace {
EVP_MD_CTX* context(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Hasher::Hasher() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context(context_));
    throw std::bad_alloc();
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(context(context_)); }

void Hasher::update(std::span<const std::uint8_t> piece) {
  EVP_DigestUpdate(context(context_), piece.data(), piece.size());
}

std::array<std::uint8_t, 32> Hasher::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context(context_), out.data(), &length);
  return out;
}

}  // namespace tavrin::Sha256

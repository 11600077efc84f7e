#pragma once
// Verification of release packages against a minisign signature with the
// configured public key. Both the prehashed ("ED") and the legacy ("Ed")
// signature forms are accepted.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kKeyMismatch = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct PublicKey {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Strict standard-alphabet Base64 with padding; the error is the decoder's text.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The Base64 text of a whole minisign public-key file.
std::expected<PublicKey, std::string> read_public_key(std::string_view pubkey_base64);

// Verifies the data against the Base64 text of a whole minisign signature file.
std::expected<void, std::string> verify(std::span<const std::uint8_t> data, std::string_view pubkey_base64,
                                        std::string_view signature_base64);

}  // namespace tavrin::minisign

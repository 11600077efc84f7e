// Minisign public keys and signatures. The first byte picks what the rest is:
//   0: a signature file (raw text) checked against a fixed key and message,
//   1: a public-key file (raw text) that checks a fixed signature,
//   2: Base64 text given as it stands to the decoder, the key and the signature reader.
// A file's raw text is Base64-encoded here, as the update manifest carries it,
// so that mutations reach the lines inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/minisign.hpp"

namespace {

namespace ms = tavrin::minisign;

// A key made for these runs; the corpus holds signatures of kMessage by it.
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 5902DEF2DD545160\n"
    "RWRgUVTd8t4CWYvMsQ/v1AJgO2UAz3wdrtI4qg+k9s//Yy0CXv3L2UwY\n";
constexpr std::string_view kSignatureFile =
    "untrusted comment: signature from minisign secret key\n"
    "RURgUVTd8t4CWeVERLcxFsTfaf/Zp3mCPjHAEgs89imNAROCdl/pFKLAH4hzB0Lg6GOoZ0N2M6GkSqh5CIwsOVs7ccsNikAzBQY=\n"
    "trusted comment: timestamp:1 file:data.bin\n"
    "rhV/rjy5X+jebjaWHGxUpOWAjygwhHlmTXX2XErwBqfOB6ZFcYy5SlIp3fm3sIpmOEavBlFoT2WG7wx6iQ0HBw==\n";
constexpr std::string_view kMessage = "Tavrin release package for fuzzing\n";

std::string encode(std::string_view text) {
  return ms::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::span<const std::uint8_t> message() {
  return {reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string key = encode(kPublicKeyFile);
  static const std::string signature = encode(kSignatureFile);
  switch (data[0] % 3) {
    case 0: {
      const std::string text = encode(rest);
      auto verified = ms::verify(message(), key, text);
      // Only a signature by that key over that message passes, whatever else the file holds.
      if (verified && ms::verify(std::span<const std::uint8_t>(), key, text)) std::abort();
      break;
    }
    case 1:
      (void)ms::read_public_key(encode(rest));
      (void)ms::verify(message(), encode(rest), signature);
      break;
    default: {
      auto decoded = ms::base64_decode(rest);
      // Strict Base64 has one text per byte string.
      if (decoded && ms::base64_encode(*decoded) != rest) std::abort();
      (void)ms::read_public_key(rest);
      (void)ms::verify(message(), rest, signature);
      (void)ms::verify(message(), key, rest);
      break;
    }
  }
  return 0;
}

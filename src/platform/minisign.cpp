/*
 * Checks minisign signatures with libsodium. The key and the signature each arrive as Base64
 * around a small text file, whose second line is Base64 again and holds algorithm, key id and
 * payload. Verification reads both texts completely, compares algorithm and key id, then checks
 * two signatures: one over the data and one over the first signature plus the trusted comment.
 * Every fault ends the work at once with an error text.
 */
#include "platform/minisign.hpp"

#include "platform/utf8.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tavrin::minisign {
namespace {

// The trailing space belongs to the prefix: what follows it is exactly the text the global
// signature covers.
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// Every function here that calls libsodium directly runs this first. Concurrent first callers wait
// until the one initialisation is done, and a repeated sodium_init returns 1, which passes.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no randomness source: nothing can be trusted
  });
}

// The outer Base64 layer of the configured key and of the manifest's signature.
std::expected<std::string, std::string> decode_text(std::string_view base64, std::string_view what) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    return std::unexpected(fmt::format(
        "The {} `{}` could not be decoded: it was decoded from Base64 but is not UTF-8 text. It must be a valid "
        "Base64 text, and the signature must be the content of the signature file made when the release was "
        "packaged, as a text",
        what, base64));
  }
  return std::string(bytes->begin(), bytes->end());
}

// The views point into `text`, which must outlive them. The result has at least one entry, and a
// final newline adds an empty one: "a\nb\n" gives "a", "b" and "". A carriage return stays in its
// line, where the Base64 alphabet check rejects it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A Base64 line inside minisign data: any fault is an encoding fault.
std::expected<std::vector<std::uint8_t>, std::string> decode_exact(std::string_view line, std::size_t size) {
  // The exact size is what lets callers read at fixed offsets without further range checks.
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != size) return std::unexpected(std::string(kInvalidEncoding));
  return bytes;
}

bool supported_algorithm(std::uint8_t first, std::uint8_t second) {
  return first == 'E' && (second == 'd' || second == 'D');
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // libsodium's decoder takes every byte above 0x7f for some letter, so the
  // alphabet is checked here first.
  const auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  };
  if (!std::ranges::all_of(text, in_alphabet)) {
    return std::unexpected(std::string("Invalid Base64 text: it must use the standard alphabet with padding"));
  }
  // Three bytes for each full group of four characters, plus three to cover an incomplete group;
  // out_len later gives the true size.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t out_len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder reports success even when it stops early, so the end must be
  // compared too: "AAAA=" decodes three bytes and stops before the stray padding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("Invalid Base64 text: it must use the standard alphabet with padding"));
  }
  out.resize(out_len);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  // The length macro counts a terminating zero: three bytes need 4 + 1 = 5 characters, of which 4
  // remain.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view pubkey_base64) {
  auto text = decode_text(pubkey_base64, "public key");
  if (!text) return std::unexpected(text.error());
  const auto lines = split_lines(*text);
  // The first line is a comment and is not examined; lines after the second are ignored.
  if (lines.size() < 2) return std::unexpected(std::string(kInvalidEncoding));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key.
  auto raw = decode_exact(lines[1], 42);
  if (!raw) return std::unexpected(raw.error());
  if (!supported_algorithm((*raw)[0], (*raw)[1])) return std::unexpected(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  std::copy_n(raw->begin(), 2, key.algorithm.begin());
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> data, std::string_view pubkey_base64,
                                        std::string_view signature_base64) {
  ensure_sodium();
  auto key = read_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());

  auto text = decode_text(signature_base64, "signature");
  if (!text) return std::unexpected(text.error());
  const auto lines = split_lines(*text);
  // Four lines are needed: a comment that is not examined, the signature, the trusted comment and
  // the global signature.
  if (lines.size() < 4) return std::unexpected(std::string(kInvalidEncoding));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, which therefore starts at offset
  // 10.
  auto sig = decode_exact(lines[1], 74);
  if (!sig) return std::unexpected(sig.error());
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return std::unexpected(std::string(kInvalidEncoding));
  const std::string_view trusted_comment = lines[2].substr(kTrustedCommentPrefix.size());
  auto global = decode_exact(lines[3], 64);
  if (!global) return std::unexpected(global.error());

  const std::uint8_t algorithm = (*sig)[1];
  if (!supported_algorithm((*sig)[0], algorithm)) return std::unexpected(std::string(kUnsupportedAlgorithm));
  // Comparing ids first lets a signature made with another key be reported as a mismatch, not as a
  // failed verification.
  if (!std::equal(key->key_id.begin(), key->key_id.end(), sig->begin() + 2)) {
    return std::unexpected(std::string(kKeyMismatch));
  }

  const std::uint8_t* signature = sig->data() + 10;
  int result;
  // The signature's own algorithm bytes decide, not the key's. With 'D' the signed message is the
  // 64-byte BLAKE2b digest of the data, so the digest must have its full length; with 'd' it is
  // the data itself.
  if (algorithm == 'D') {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    result = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key->key.data());
  } else {
    result = crypto_sign_verify_detached(signature, data.data(), data.size(), key->key.data());
  }
  if (result != 0) return std::unexpected(std::string(kVerificationFailed));

  // The data signature does not cover the trusted comment. Without this second check, a changed
  // comment would still pass.
  std::vector<std::uint8_t> global_message(signature, signature + 64);
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), key->key.data()) !=
      0) {
    return std::unexpected(std::string(kVerificationFailed));
  }
  return {};
}

}  // namespace tavrin::minisign

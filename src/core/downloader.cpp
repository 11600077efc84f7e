#include "core/downloader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/json_codec.hpp"
#include "platform/sha256.hpp"

namespace tavrin {

namespace {

// Compares the actual digest text with the expected one as verify_sha256 says.
std::expected<void, std::string> compare_sha256(const std::string& actual, std::string_view expected) {
  if (expected.starts_with("sha256:")) expected.remove_prefix(7);
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  bool match = expected.size() == actual.size() &&
               std::equal(expected.begin(), expected.end(), actual.begin(),
                          [&](char a, char b) { return fold(a) == fold(b); });
  if (match) return {};
  return std::unexpected(fmt::format("Hash mismatch! Expected: {}, Got: {}", expected, actual));
}

}  // namespace

std::expected<HttpClient, std::string> build_http_client(std::size_t max_body_bytes, HttpsToHttp https_to_http) {
  return HttpClient::create(
      {.user_agent = std::string(kEaUserAgent), .max_body_bytes = max_body_bytes, .https_to_http = https_to_http});
}

std::expected<Meta, std::string> parse_meta(std::span<const std::uint8_t> body) {
  static constexpr std::array<std::string_view, 3> kMembers{"version", "url", "hash"};
  auto texts = JsonCodec::read_text_record(body, kMembers);
  if (!texts) return std::unexpected(texts.error());
  return Meta{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2])};
}

std::expected<Meta, std::string> fetch_meta(std::string_view download_origin) {
  // The hash that the file is checked against is only worth what this transport is.
  auto client = build_http_client(kMaxMetaBytes, HttpsToHttp::Refuse);
  if (!client) return std::unexpected(client.error());
  std::string url = std::string(download_origin) + std::string(kMetaPath);
  auto response = client->get(url);
  if (!response) return std::unexpected(fmt::format("Failed to fetch meta: {}", response.error()));
  // The status is not examined: any answer that holds a Meta is taken.
  auto body = response->bytes();
  if (!body) return std::unexpected(fmt::format("Failed to parse meta: {}", body.error()));
  auto meta = parse_meta(*body);
  if (!meta)
    return std::unexpected(fmt::format("Failed to parse meta: {}", http_error_text(kDecodeError, response->url())));
  return meta;
}

std::expected<std::vector<std::uint8_t>, std::string> download_ea(const Meta& meta) {
  // The file is checked against the metadata's hash, wherever it comes from.
  auto client = build_http_client(kMaxEaBytes, HttpsToHttp::Follow);
  if (!client) return std::unexpected(client.error());
  auto response = client->get(meta.url);
  if (!response) return std::unexpected(fmt::format("failed to download: {}", response.error()));
  int status = response->status();
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("internal server error: {}", status_text(status)));
  // The body is hashed while it arrives, on a thread of its own, so the check
  // adds little to the download's time.
  Sha256::OverlappedHasher hasher;
  auto body = response->bytes([&](std::span<const std::uint8_t> piece) { hasher.update(piece); });
  if (!body) return std::unexpected(body.error());
  if (auto verified = compare_sha256(Sha256::to_hex(hasher.finish()), meta.hash); !verified)
    return std::unexpected(verified.error());
  return std::move(*body);
}

std::expected<void, std::string> verify_sha256(std::span<const std::uint8_t> data, std::string_view expected) {
  return compare_sha256(Sha256::to_hex(Sha256::digest(data)), expected);
}

}  // namespace tavrin

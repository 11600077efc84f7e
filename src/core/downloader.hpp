#pragma once
// The Expert Advisor metadata document, and the download and check of the
// file that it names.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"

namespace tavrin {

struct Meta {
  std::string version;
  std::string url;
  std::string hash;
};

inline constexpr std::string_view kMetaPath = "/downloads/ex5/meta.json";
inline constexpr std::string_view kEaUserAgent = "TavrinInstaller/1.0";
inline constexpr std::size_t kMaxMetaBytes = std::size_t(1) << 20;
inline constexpr std::size_t kMaxEaBytes = std::size_t(256) << 20;

// The client for Expert Advisor traffic: only the user agent is set.
std::expected<HttpClient, std::string> build_http_client(std::size_t max_body_bytes, HttpsToHttp https_to_http);

// Reads a metadata document body; the reader's message on failure.
std::expected<Meta, std::string> parse_meta(std::span<const std::uint8_t> body);

// Fetches origin + "/downloads/ex5/meta.json".
std::expected<Meta, std::string> fetch_meta(std::string_view download_origin);

// Downloads the file at meta.url and checks it against meta.hash.
std::expected<std::vector<std::uint8_t>, std::string> download_ea(const Meta& meta);

std::expected<void, std::string> verify_sha256(std::span<const std::uint8_t> data, std::string_view expected);

}  // namespace tavrin

#pragma once
// HTTP client over libcurl: HTTP/1.1 only, GET, redirects to http/https at
// most 10 (from https down to http only where the options allow it), proxies
// from the environment, no compressed transfer, certificates checked against
// the system store (or SSL_CERT_FILE / SSL_CERT_DIR).
//
// Error texts name the kind of failure and, where it concerns a known address,
// " for url (<address>)".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kRedirectError = "error following redirect";
inline constexpr std::string_view kBodyError = "request or response body error";
inline constexpr std::string_view kDecodeError = "error decoding response body";

// "<kind> for url (<url>)", or the kind alone when the url is empty.
std::string http_error_text(std::string_view kind, std::string_view url);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

// Whether a redirect from https down to http is followed. A document whose
// transport is all that vouches for it (the metadata with the Expert Advisor's
// hash, the update manifest) must refuse it; a download checked by other means
// (that hash, a signature) may follow it.
enum class HttpsToHttp { Refuse, Follow };

struct HttpClientOptions {
  std::string user_agent;
  // Bounds, so that a stalled, trickling or endless server cannot hold a task
  // forever. A request whose body arrives at under low_speed_bytes_per_second
  // on average over any low_speed_window fails with the kind of its stage
  // (no answer yet: a sending error; within the body: a body error).
  long connect_timeout_seconds = 30;
  std::chrono::milliseconds low_speed_window = std::chrono::seconds(60);
  std::size_t low_speed_bytes_per_second = 1024;
  std::size_t max_body_bytes = std::size_t(1) << 30;
  HttpsToHttp https_to_http = HttpsToHttp::Refuse;
};

// Sees each piece of a body as it arrives, in order.
using BodyObserver = std::function<void(std::span<const std::uint8_t>)>;

class HttpResponse;

class HttpClient {
 public:
  static std::expected<HttpClient, std::string> create(HttpClientOptions options = {});

  // Sends a GET request and returns once the final response's head has
  // arrived; the body is read by HttpResponse::bytes. Headers given here are
  // sent in addition; an "Accept" given here replaces the default "*/*".
  std::expected<HttpResponse, std::string> get(
      std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClientOptions options_;
};

class HttpResponse {
 public:
  struct Transfer;  // the in-flight request
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // The address of the answer (after redirects), normalised.
  const std::string& url() const;
  std::optional<std::string> header(std::string_view name) const;

  // Reads the whole body. Fails with the body error text.
  std::expected<std::vector<std::uint8_t>, std::string> bytes();
  // The same, handing each piece to the observer while it is received, so a
  // reader can work on the body in the same pass (a digest, for one).
  std::expected<std::vector<std::uint8_t>, std::string> bytes(const BodyObserver& observer);

 private:
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace tavrin

/*
 * Fetches http and https addresses with libcurl and follows redirects by hand. A get builds one
 * Transfer, prepares its easy handle anew for each hop and drives it only until the head has
 * arrived; the rest of the body is read when the caller asks for the bytes. libcurl hands header
 * lines, body pieces and progress to static callbacks, which run inside drive on the calling
 * thread and record their findings in the Transfer. The response owns that Transfer, and reading
 * the body moves the buffer out of it.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>

namespace tavrin {

namespace {

// Counts the hops after the first request, so one get sends at most eleven requests.
constexpr int kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  // libcurl wants its global set-up done once, before other use; call_once makes concurrent first
  // callers wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so env_either goes on to the upper-case
  // name.
  return (v && *v) ? v : nullptr;
}

const char* env_either(const char* lower, const char* upper) {
  if (const char* v = env(lower)) return v;
  return env(upper);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An address as libcurl writes it back after parsing, with its scheme in lower case for plain
// comparison.
struct UrlParts {
  std::string normalized;
  std::string scheme;
};

// Parses an absolute http or https address; none for anything else.
std::optional<UrlParts> parse_url(std::string_view text) {
  CURLU* u = curl_url();
  std::string s(text);
  UrlParts parts;
  // The flag lets schemes unknown to libcurl through, so callers check the scheme themselves and
  // can name the address in their error. An address without a scheme fails here.
  bool ok = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* out = nullptr;
  if (ok && curl_url_get(u, CURLUPART_SCHEME, &out, 0) == CURLUE_OK) {
    parts.scheme = lower(out);
    // The string belongs to libcurl's allocator, so it is copied first and then released with
    // curl_free.
    curl_free(out);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK) {
    parts.normalized = out;
    curl_free(out);
  } else {
    ok = false;
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  return parts;
}

// Resolves a Location header against the address it came from.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::optional<std::string> result;
  // Setting a second address on a handle that already holds one resolves it against the first:
  // path /a/b with location "c" gives /a/c, and an absolute location replaces the base.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* out = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK) {
      result = out;
      curl_free(out);
    }
  }
  curl_url_cleanup(u);
  return result;
}

// Empty for a code not in the table; status_text then puts its own wording in place of the phrase.
std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace

// With an empty address the kind alone is the text.
std::string http_error_text(std::string_view kind, std::string_view url) {
  std::string text(kind);
  if (!url.empty()) {
    text += " for url (";
    text += url;
    text += ")";
  }
  return text;
}

// 404 gives "404 Not Found"; 599, which is not in the table, gets the unknown-code wording after
// its number.
std::string status_text(int status) {
  std::string phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : phrase);
}

// The state of one get over all its redirects. libcurl keeps this object's address as callback
// data, so it is held by unique_ptr and stays in place when the response is moved.
struct HttpResponse::Transfer {
  HttpClientOptions options;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // The multi interface lets drive stop after the head and go on later, where curl_easy_perform
  // would run to the end.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;  // normalised address of the current request

  // Per-response state.
  int status = 0;
  // Names are in lower case. Repeated headers are all kept in order of arrival, and header()
  // answers the first.
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool too_large = false;
  bool sized = false;  // the buffer has been reserved for this response
  std::vector<std::uint8_t> body;
  // Borrowed from the caller of bytes and set only while that call drives the transfer.
  const BodyObserver* observer = nullptr;
  // An exception must not pass through libcurl's C code, so on_body keeps it here and bytes throws
  // it again.
  std::exception_ptr observer_error;

  // Body bytes received by time, back to the start of the low-speed window.
  using Clock = std::chrono::steady_clock;
  std::deque<std::pair<Clock::time_point, curl_off_t>> received;

  // The easy handle leaves the multi handle before either is cleaned up. The header list goes last
  // because libcurl does not copy it and the easy handle still points to it.
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A status line opens a new head, so the headers of an interim 1xx answer do not mix with
      // the final ones.
      t->headers.clear();
      auto sp = line.find(' ');
      // "HTTP/1.1 404 Not Found" gives 404. The three characters are copied because the line has
      // no terminating null for atoi; without a space the status is 0, which never completes a
      // head.
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      // End of a head: 1xx heads are followed by the real one.
      if (t->status >= 200) t->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      t->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    // Any other count would make libcurl fail the transfer.
    return size * count;
  }

  // Sizes the buffer once per response so that it never moves: the announced
  // length, or with none the whole bound, which takes only address space
  // until written. A body announced over the bound fails at once.
  bool size_body() {
    sized = true;
    std::size_t reserve = options.max_body_bytes;
    if (auto length = header("content-length")) {
      std::uint64_t announced = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      // Used only when the whole value is a number: "1024" reserves 1024 bytes, while "12x" or a
      // number beyond 64 bits leaves the full bound in place.
      if (ec == std::errc() && end == length->data() + length->size()) {
        if (announced > options.max_body_bytes) {
          too_large = true;
          return false;
        }
        reserve = static_cast<std::size_t>(announced);
      }
    }
    try {
      body.reserve(reserve);
    } catch (const std::bad_alloc&) {
      // No room to reserve: the buffer grows as the body comes.
    }
    prefer_huge_pages(body.data(), body.capacity());
    return true;
  }

  // A large body touches every page of its buffer once; in 2 MiB pages that
  // is a few hundred faults in place of tens of thousands.
  static void prefer_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    // Buffers under 8 MiB (four huge pages) are left as they are.
    if (size < 4 * kHuge) return;
    // The start is rounded up and the end down, so the advice covers only whole 2 MiB pages inside
    // the buffer. A 10 MiB buffer that begins 1 MiB past a boundary has its middle 8 MiB advised.
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->head_done = true;
    if (!t->sized && !t->size_body()) return CURL_WRITEFUNC_ERROR;
    // Checked for each piece, since a body may come without a length. The stored size never
    // exceeds the bound, so the subtraction cannot wrap, as adding n to the size could.
    if (n > t->options.max_body_bytes - t->body.size()) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const auto* piece = reinterpret_cast<const std::uint8_t*>(data);
    try {
      t->body.insert(t->body.end(), piece, piece + n);
      // The span points into libcurl's buffer and holds only during this call. The piece is
      // already stored when the observer sees it.
      if (t->observer) (*t->observer)(std::span<const std::uint8_t>(piece, n));
    } catch (...) {
      t->observer_error = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  // Fails the transfer once the body has come in at under the low-speed
  // limit on average over the last window; the window starts with the request.
  static int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return makes libcurl abort the transfer. Silence counts as zero bytes, so with a
    // limit above zero this also bounds the wait for the head.
    return t->below_low_speed(now_received) ? 1 : 0;
  }

  bool below_low_speed(curl_off_t now_received) {
    const auto now = Clock::now();
    const auto window = options.low_speed_window;
    // At most one sample per 1/64 of the window, however often libcurl calls: a 64-second window
    // takes one a second and keeps the queue at about 65 entries.
    if (received.empty() || now - received.back().first >= window / 64) received.emplace_back(now, now_received);
    // The front stays the newest sample taken at or before the window's start.
    while (received.size() >= 2 && received[1].first <= now - window) received.pop_front();
    const auto [since, base] = received.front();
    // No verdict until a full window has passed, so a slow start is tolerated for that long.
    if (now - since < window) return false;
    const double seconds = std::chrono::duration<double>(now - since).count();
    // Totals are compared, not rates: at a limit of 1000 bytes per second over 30 seconds, 29000
    // bytes fail and 30000 pass.
    return static_cast<double>(now_received - base) < seconds * static_cast<double>(options.low_speed_bytes_per_second);
  }

  // Drives the transfer until the head has arrived (or until the end).
  void drive(bool to_end) {
    while (!finished && (to_end || !head_done)) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        // Marked as finished so that a later drive does not take up the broken handle again; bytes
        // then reports the failure through result.
        finished = true;
        result = CURLE_SEND_ERROR;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          // Read at once, because the message is valid only until the next libcurl call on these
          // handles.
          result = msg->data.result;
        }
      }
      // Tested before the poll, so that a head or an end that is already here does not wait for
      // more traffic.
      if (finished || (!to_end && head_done)) break;
      // Wakes after at most a second even on a silent connection, so that perform gets to run the
      // progress check.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Prepares the easy handle for one request of the redirect chain.
  bool prepare(const UrlParts& target) {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      // The reset drops every option, so all of them are set again below. The handle has to be out
      // of the multi handle meanwhile.
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
      if (!easy) return false;
    }
    url = target.normalized;
    // Everything noted about the previous hop is cleared, so that a redirect's status, headers or
    // body cannot show up in the next answer.
    status = 0;
    headers.clear();
    head_done = false;
    finished = false;
    result = CURLE_OK;
    too_large = false;
    sized = false;
    body = {};
    received.clear();
    // Seeds the queue with zero bytes at the start, which gives each hop a low-speed window of its
    // own.
    received.emplace_back(Clock::now(), 0);

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // get follows redirects itself, to apply its own count and the rule on going from https to
    // http.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // TLS 1.3 and 1.2 with AEAD suites only, and the key-exchange groups X25519, P-256 and P-384.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // This list governs TLS 1.2; the suites of TLS 1.3 are a separate option, set next.
    curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST,
                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                     "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");
    curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS,
                     "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
    curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384");
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    // libcurl leaves progress reports off by default; without this line the low-speed check would
    // never run.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // A larger receive buffer means fewer on_body calls for a large body.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    // Trust store: the system's, unless SSL_CERT_FILE / SSL_CERT_DIR name another.
    const char* cert_file = env("SSL_CERT_FILE");
    const char* cert_dir = env("SSL_CERT_DIR");
    // Both options are set even when only one variable is: the null for the other replaces
    // libcurl's default, so it is not used beside the named store.
    if (cert_file || cert_dir) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, cert_file);
      curl_easy_setopt(easy, CURLOPT_CAPATH, cert_dir);
    }

    // Proxies only from the environment, either case (libcurl alone ignores HTTP_PROXY).
    const char* proxy = target.scheme == "https" ? env_either("https_proxy", "HTTPS_PROXY")
                                                 : env_either("http_proxy", "HTTP_PROXY");
    // The variable for the request's own scheme goes before the general one. As the scheme is that
    // of the current hop, a redirect may change the proxy.
    if (!proxy) proxy = env_either("all_proxy", "ALL_PROXY");
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy : "");
    // A tunnel's "200 Connection established" is the proxy's, not the server's answer; a
    // refused tunnel (407 and the like) fails the connection, so it is a sending error.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (const char* no_proxy = env_either("no_proxy", "NO_PROXY")) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy);

    // Only queues the request; the network work happens in drive.
    return curl_multi_add_handle(multi, easy) == CURLM_OK;
  }

  std::optional<std::string> header(std::string_view name) const {
    std::string key = lower(name);
    for (auto& [k, v] : headers)
      if (k == key) return v;
    return std::nullopt;
  }
};

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  global_init();
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A libcurl built without TLS is refused here, before a first https request could fail on it.
  if (!info || !(info->features & CURL_VERSION_SSL)) return std::unexpected(std::string(kBuilderError));
  return HttpClient(std::move(options));
}

std::expected<HttpResponse, std::string> HttpClient::get(
    std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers) const {
  auto target = parse_url(url);
  if (!target) return std::unexpected(std::string(kBuilderError));
  // Needed because parse_url accepts other schemes too.
  if (target->scheme != "http" && target->scheme != "https")
    return std::unexpected(http_error_text(kBuilderError, target->normalized));

  auto transfer = std::make_unique<HttpResponse::Transfer>();
  transfer->options = options_;
  transfer->multi = curl_multi_init();
  if (!transfer->multi) return std::unexpected(http_error_text(kBuilderError, target->normalized));
  bool has_accept = false;
  for (auto& [name, value] : headers) {
    if (lower(name) == "accept") has_accept = true;
    // curl_slist_append copies the text, so the temporary string may go at the end of the
    // statement.
    transfer->header_list = curl_slist_append(transfer->header_list, (name + ": " + value).c_str());
  }
  // Added only when the caller named no Accept header, in whatever case, so the caller's choice
  // stands.
  if (!has_accept) transfer->header_list = curl_slist_append(transfer->header_list, "Accept: */*");
  // No compressed transfer is asked for.
  transfer->header_list = curl_slist_append(transfer->header_list, "Accept-Encoding:");

  for (int redirects = 0;; ++redirects) {
    if (!transfer->prepare(*target)) return std::unexpected(http_error_text(kBuilderError, target->normalized));
    transfer->drive(false);
    // Only the head is asked about, not result: if the transfer broke after a complete head, get
    // still succeeds and bytes reports the error.
    if (!transfer->head_done) {
      // No answer: name resolution, connection, proxy or TLS failure, or a connection closed early.
      return std::unexpected(http_error_text(kSendError, transfer->url));
    }
    int status = transfer->status;
    auto location = transfer->header("location");
    // Other 3xx answers, such as 304, and a redirect without a Location go to the caller as
    // ordinary responses.
    bool redirect = location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    if (!redirect) break;
    auto next = resolve_location(transfer->url, *location);
    std::optional<UrlParts> next_parts = next ? parse_url(*next) : std::nullopt;
    // From https down to http only when the caller checks the body by other means.
    bool downgrade = next_parts && target->scheme == "https" && next_parts->scheme == "http" &&
                     options_.https_to_http == HttpsToHttp::Refuse;
    if (!next_parts || (next_parts->scheme != "http" && next_parts->scheme != "https") || downgrade ||
        redirects + 1 > kMaxRedirects) {
      // Names the refused destination when it could be parsed, otherwise the address that sent the
      // redirect.
      return std::unexpected(http_error_text(kRedirectError, next_parts ? next_parts->normalized : transfer->url));
    }
    // The next https-to-http check therefore compares with the hop just left, not with the address
    // first asked for.
    target = std::move(next_parts);
  }
  return HttpResponse(std::move(transfer));
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
// Defined here, where Transfer is a complete type, because destroying the unique_ptr needs its
// destructor.
HttpResponse::~HttpResponse() = default;

// This and the other accessors need a response that has not been moved from, since a move leaves
// transfer_ null.
int HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::url() const { return transfer_->url; }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return transfer_->header(name); }

std::expected<std::vector<std::uint8_t>, std::string> HttpResponse::bytes() { return bytes(BodyObserver{}); }

std::expected<std::vector<std::uint8_t>, std::string> HttpResponse::bytes(const BodyObserver& observer) {
  Transfer& t = *transfer_;
  // What arrived together with the head is seen first.
  if (observer && !t.body.empty()) observer(t.body);
  // Null while get was driving, so the pieces gathered then are handed over above and later ones
  // by on_body, each once and in order.
  t.observer = observer ? &observer : nullptr;
  t.drive(true);
  t.observer = nullptr;
  // Comes before the check of result, because the write that the exception stopped would otherwise
  // appear as a plain body error.
  if (t.observer_error) std::rethrow_exception(std::exchange(t.observer_error, nullptr));
  if (t.result != CURLE_OK || t.too_large) return std::unexpected(http_error_text(kBodyError, t.url));
  // Moves the buffer out, so the body can be had only once.
  return std::move(t.body);
}

}  // namespace tavrin

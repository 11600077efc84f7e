/*
 * Tests the metadata reader and the hash check on strings in memory first, then the two network
 * calls built around them, fetch_meta and download_ea, against local servers. The metadata names a
 * file's address and hash, and download_ea returns the bytes only when they match that hash.
 * Failures are compared by their text, since its opening words tell which stage failed: sending
 * the request, reading the body, parsing it, the status or the hash. Later tests repeat the calls
 * across redirects, chunked bodies and a CONNECT proxy.
 */
#include "core/downloader.hpp"

#include <gtest/gtest.h>

#include "support/connect_proxy.hpp"
#include "support/ea_server.hpp"
#include "support/https_server.hpp"

namespace tavrin {
namespace {

// The span borrows the string's memory. A string literal passed here makes a temporary string that
// lives until the end of the full expression, so the result may be handed straight to a call but
// must not be stored.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(MetaReader, AcceptedForms) {
  struct Case {
    const char* body;
    Meta meta;
  } cases[] = {
      {R"({"version":"1.0.0","url":"https://x/a","hash":"ab"})", {"1.0.0", "https://x/a", "ab"}},
      {R"({"hash":"ab","url":"https://x/a","version":"1.0.0"})", {"1.0.0", "https://x/a", "ab"}},
      {R"({"version":"1","extra":"t","url":"u","n":3,"o":{"p":[1,{"q":null}]},"hash":"h"})", {"1", "u", "h"}},
      {R"(["1.0.0","u","h"])", {"1.0.0", "u", "h"}},
      {" \t\r\n{\"version\":\"v\",\"url\":\"u\",\"hash\":\"h\"}\n  ", {"v", "u", "h"}},
      {R"({"ver\u0073ion":"1","url":"\u00e9","hash":"h"})", {"1", "é", "h"}},
  };
  for (const auto& c : cases) {
    auto meta = parse_meta(bytes(c.body));
    ASSERT_TRUE(meta) << c.body << ": " << meta.error();
    EXPECT_EQ(meta->version, c.meta.version) << c.body;
    EXPECT_EQ(meta->url, c.meta.url) << c.body;
    EXPECT_EQ(meta->hash, c.meta.hash) << c.body;
  }
}

// One case for each limit of the reader: arrays that are too short or too long, a repeated or
// absent member, values that are not strings, text after the document, a byte order mark, bytes
// that are not UTF-8 and a lone surrogate. The `tru` case shows that even an ignored member has to
// be valid JSON, and the last one that a form feed is not JSON whitespace.
TEST(MetaReader, RefusedForms) {
  for (const char* body : {
           R"(["1.0.0","u"])", R"(["1.0.0","u","h","x"])", R"({"version":"1","version":"2","url":"u","hash":"h"})",
           R"({"url":"u","hash":"h"})", R"({"version":1,"url":"u","hash":"h"})", R"({"version":null,"url":"u","hash":"h"})",
           R"({"version":"1","url":["u"],"hash":"h"})", R"(["1",2,"h"])", R"("text")", "1", "null", "true", "",
           R"({"version":"1","url":"u","hash":"h"}{"a":1})", R"({"version":"1","url":"u","hash":"h"},)",
           "\xEF\xBB\xBF{\"version\":\"1\",\"url\":\"u\",\"hash\":\"h\"}", "{\"version\":\"\xff\",\"url\":\"u\",\"hash\":\"h\"}",
           R"({"version":"\ud800","url":"u","hash":"h"})", R"({"version":"1","url":"u","hash":"h","x":tru})",
           "\f{\"version\":\"1\",\"url\":\"u\",\"hash\":\"h\"}"}) {
    EXPECT_FALSE(parse_meta(bytes(body))) << body;
  }
}

TEST(VerifySha256, Cases) {
  const std::string data = "Tavrin";
  const std::string hex = test::EaServer::sha256(data);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verify_sha256(bytes(data), hex));
  EXPECT_TRUE(verify_sha256(bytes(data), upper));
  EXPECT_TRUE(verify_sha256(bytes(data), "sha256:" + hex));
  EXPECT_TRUE(verify_sha256(bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

  // The `sha256:` prefix is accepted in lower case only, and the expected text is not trimmed, so
  // a trailing newline or a leading space makes it a mismatch. The message repeats that text
  // exactly as given, but shows the computed digest in lower case without a prefix.
  struct Case {
    std::string expected;
    std::string shown;
  } mismatches[] = {{"SHA256:" + hex, "SHA256:" + hex}, {hex + "\n", hex + "\n"}, {"", ""}, {" " + hex, " " + hex}};
  for (const auto& c : mismatches) {
    auto r = verify_sha256(bytes(data), c.expected);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), "Hash mismatch! Expected: " + c.shown + ", Got: " + hex);
  }
}

class DownloaderTest : public ::testing::Test {
 protected:
  test::EaServer server;
};

TEST_F(DownloaderTest, FetchMetaIgnoresTheStatusButNeedsAMeta) {
  // The body alone decides: valid metadata is accepted even under a 404, and the HTML page below
  // fails because it does not parse, not because of its status.
  server.set_meta(R"({"version":"2.0.0","url":"u","hash":"h"})", 404);
  auto meta = fetch_meta(server.origin());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->version, "2.0.0");

  server.set("/downloads/ex5/meta.json", {404, "<html>Not here</html>", "text/html"});
  auto html = fetch_meta(server.origin());
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), "Failed to parse meta: error decoding response body for url (" + server.origin() +
                              "/downloads/ex5/meta.json)");

  // A repeated member fails with the same text as a body that is not JSON at all; the address is
  // the same too, so the whole messages can be compared.
  server.set_meta(R"({"version":"1","version":"2","url":"u","hash":"h"})");
  EXPECT_EQ(fetch_meta(server.origin()).error(), html.error());
}

TEST_F(DownloaderTest, FetchMetaFromAnUnreachableServer) {
  const test::ClosedPort closed;
  const std::string origin = closed.origin();
  auto meta = fetch_meta(origin);
  ASSERT_FALSE(meta);
  // With no response at all the text starts with `Failed to fetch meta`; once a body has begun to
  // arrive, as in the next test, it starts with `Failed to parse meta`.
  EXPECT_EQ(meta.error(), "Failed to fetch meta: error sending request for url (" + origin + "/downloads/ex5/meta.json)");
}

TEST_F(DownloaderTest, FetchMetaRefusesAnEndlessDocument) {
  // One byte over the limit is enough. The message speaks of a body error and not of a decoding
  // error, which tells the size limit apart from a parser that found only spaces.
  server.set_meta(std::string(kMaxMetaBytes + 1, ' '));
  auto meta = fetch_meta(server.origin());
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), "Failed to parse meta: request or response body error for url (" + server.origin() +
                              "/downloads/ex5/meta.json)");
}

TEST_F(DownloaderTest, DownloadNeedsA2xxStatus) {
  const std::string content = "EX5 bytes";
  struct Case {
    int status;
    // None means that the download succeeds.
    std::optional<std::string> error;
  } cases[] = {{200, std::nullopt},
               {299, std::nullopt},
               {404, "internal server error: 404 Not Found"},
               {500, "internal server error: 500 Internal Server Error"},
               {599, "internal server error: 599 <unknown status code>"}};
  for (const auto& c : cases) {
    server.set("/f", {c.status, content, "application/octet-stream"});
    // The hash is right for every case, so the status alone decides the outcome. Unlike
    // fetch_meta, download_ea refuses a body that comes with a 404.
    auto file = download_ea({"1.0.0", server.origin() + "/f", test::EaServer::sha256(content)});
    if (c.error) {
      ASSERT_FALSE(file) << c.status;
      EXPECT_EQ(file.error(), *c.error);
    } else {
      ASSERT_TRUE(file) << c.status << ": " << file.error();
      EXPECT_EQ(std::string(file->begin(), file->end()), content);
    }
  }
}

TEST_F(DownloaderTest, DownloadFailures) {
  server.set("/f", {200, "changed", "application/octet-stream"});
  auto mismatch = download_ea({"1.0.0", server.origin() + "/f", test::EaServer::sha256("original")});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Hash mismatch! Expected: " + test::EaServer::sha256("original") +
                                  ", Got: " + test::EaServer::sha256("changed"));

  // Neither text is an absolute address, so no request can be built, and the message has no
  // address to show. The hash `h` plays no part, because the failure comes before there are any
  // bytes to check.
  for (const char* url : {"", "files/Tavrin.ex5"}) {
    auto bad = download_ea({"1.0.0", url, "h"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "failed to download: builder error");
  }

  // A plain http address is fetched over plain HTTP.
  test::HttpServer plain;
  plain.routes().Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start();
  auto over_http = download_ea({"1.0.0", plain.origin() + "/f", test::EaServer::sha256("plain")});
  ASSERT_TRUE(over_http) << over_http.error();

}

// A redirect from https down to http: the metadata, which carries the hash,
// refuses it; the file, checked against that hash, follows it.
TEST(DownloadRedirects, TheMetadataRefusesHttpsToHttpAndTheFileFollowsIt) {
  const std::string meta_body = R"({"version":"1.5.0","url":"u","hash":"h"})";
  test::HttpServer plain;
  plain.routes().Get("/downloads/ex5/meta.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(meta_body, "application/json");
  });
  plain.routes().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("EX5 over plain http", "application/octet-stream");
  });
  plain.start();
  test::HttpsServer secure;
  // Matches every path and keeps it in the redirect, so this one handler sends both the metadata
  // and the file to the plain server. It holds `plain` by reference; `plain` is declared first and
  // so is destroyed after `secure`.
  secure.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.origin() + req.path);
  });
  secure.start();

  auto meta = fetch_meta(secure.origin());
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), "Failed to fetch meta: error following redirect for url (" + plain.origin() +
                              "/downloads/ex5/meta.json)");
  // Fetched from plain http in the first place, it is taken as before.
  ASSERT_TRUE(fetch_meta(plain.origin()));

  // Fetches through the same kind of redirect that was refused above. The hash is given by the
  // test here, so it did not travel over the plain connection.
  auto file = download_ea({"1.5.0", secure.origin() + "/f", test::EaServer::sha256("EX5 over plain http")});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(std::string(file->begin(), file->end()), "EX5 over plain http");
  // What the plain hop brings is still held to the hash.
  auto tampered = download_ea({"1.5.0", secure.origin() + "/f", test::EaServer::sha256("the published file")});
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().starts_with("Hash mismatch! ")) << tampered.error();
}

TEST(DownloadEa, TheFileIsCheckedWithAndWithoutAnAnnouncedLength) {
  // Large enough to arrive in many pieces; without a length it comes in chunks.
  std::string content;
  // Takes bits 24 to 31 of each product, so the bytes vary and a lost or swapped piece changes the
  // hash: i = 1 gives 0x9E, and i = 2 gives 0x13C, cut to 0x3C. The length is 3145735 bytes.
  for (std::size_t i = 0; i < (3u << 20) + 7; ++i) content += static_cast<char>(i * 2654435761u >> 24);
  test::HttpsServer server;
  server.routes().Get("/with-length", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(content, "application/octet-stream");
  });
  server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // Called again with the offset reached so far until done() is signalled. At 100000 bytes a
    // call that is 31 full pieces and a last one of 45735, and the min keeps that one inside the
    // string.
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == content.size()) {
        sink.done();
        return true;
      }
      return sink.write(content.data() + offset, std::min<std::size_t>(100000, content.size() - offset));
    });
  });
  server.start();
  const std::string right = test::EaServer::sha256(content);
  const std::string wrong = test::EaServer::sha256(content + "!");
  for (const char* path : {"/with-length", "/chunked"}) {
    auto file = download_ea({"1.0.0", server.origin() + path, "sha256:" + right});
    ASSERT_TRUE(file) << path << ": " << file.error();
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of three megabytes
    // each.
    EXPECT_TRUE(std::string(file->begin(), file->end()) == content) << path;

    auto mismatch = download_ea({"1.0.0", server.origin() + path, wrong});
    ASSERT_FALSE(mismatch) << path;
    EXPECT_EQ(mismatch.error(), "Hash mismatch! Expected: " + wrong + ", Got: " + right) << path;
  }
}

TEST_F(DownloaderTest, ThroughAConnectProxyAsWithoutOne) {
  test::ConnectProxy proxy;
  // Declared after the proxy, so it is destroyed first and does not outlast the proxy whose
  // address it was given.
  test::HttpsProxyEnvironment environment(proxy.origin());
  server.publish("1.4.0", "EX5 through the tunnel");
  auto meta = fetch_meta(server.origin());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->version, "1.4.0");
  auto file = download_ea(*meta);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(std::string(file->begin(), file->end()), "EX5 through the tunnel");

  // The metadata in hand still points at this path, so only the file's answer changes. The 404
  // must reach the caller as the server's own status, not as a proxy failure.
  server.set("/files/Tavrin.ex5", {404, "gone", "text/plain"});
  auto missing = download_ea(*meta);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "internal server error: 404 Not Found");

  // A 204 has no body, and since the status is ignored, the empty text goes to the parser and
  // fails there.
  server.set("/downloads/ex5/meta.json", {204, "", "application/json"});
  auto empty = fetch_meta(server.origin());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Failed to parse meta: error decoding response body for url (" + server.origin() +
                               "/downloads/ex5/meta.json)");
  // Without this check the test would also pass if the proxy setting were ignored and each request
  // went straight to the server.
  EXPECT_FALSE(proxy.connects().empty());
}

TEST_F(DownloaderTest, AProxyThatAsksForCredentialsIsASendingError) {
  test::ConnectProxy proxy(test::ConnectProxy::Mode::AskCredentials);
  test::HttpsProxyEnvironment environment(proxy.origin());
  server.publish("1.4.0", "EX5");
  const std::string meta_url = server.origin() + "/downloads/ex5/meta.json";
  auto meta = fetch_meta(server.origin());
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), "Failed to fetch meta: error sending request for url (" + meta_url + ")");
  // Built by hand because fetch_meta has just failed. The address and hash are those of the
  // published file, which leaves the proxy as the cause of the failure. Both calls report it as a
  // sending error and show no HTTP status.
  auto file = download_ea({"1.4.0", server.origin() + "/files/Tavrin.ex5", test::EaServer::sha256("EX5")});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "failed to download: error sending request for url (" + server.origin() + "/files/Tavrin.ex5)");
}

}  // namespace
}  // namespace tavrin

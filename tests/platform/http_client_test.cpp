/*
 * Drives the HTTP client against small servers started by the tests and checks the answers and the
 * exact error texts. A request has two stages: get gives a response or fails while sending or
 * redirecting, and bytes then reads the body and can fail with an error of its own kind. Many
 * tests turn on which stage reports the failure. Routes are added before a server starts, and
 * proxy and trust settings are put into the environment before the client is created. The last
 * part starts an openssl process as a server with a single cipher suite.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/connect_proxy.hpp"
#include "support/https_server.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

#include <fstream>

namespace tavrin {
namespace {

using test::HttpServer;
using test::HttpsServer;

using test::ScopedEnv;

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Each test gets a fresh HTTPS server with these routes.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A request for /hop/n takes n redirects to reach /hop/0: /hop/2 leads to /hop/1 and then to
    // /hop/0. The Location has no host, so the client has to resolve it against the current
    // address.
    server.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.status = 302;
        res.set_header("Location", "/hop/" + std::to_string(n - 1));
      }
    });
    // Echoes three request headers with bars between them. A header that was not sent shows as an
    // empty part, so a text ending in a bar means that no Accept-Encoding arrived.
    server.routes().Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Accept") + "|" + req.get_header_value("User-Agent") + "|" +
                          req.get_header_value("Accept-Encoding"),
                      "text/plain");
    });
    server.routes().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      // Nothing needs to listen at this address, because the client has to refuse it by its
      // scheme.
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/file");
    });
    server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "application/octet-stream");
    });
    // No Content-Length: the body is sent in chunks of 1000 bytes.
    server.routes().Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      std::size_t size = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& sink) {
        // The provider is called again until it ends the body here. A size of 1001 gives a piece
        // of 1000 bytes, then one of 1 byte, then the end.
        if (offset >= size) {
          sink.done();
          return true;
        }
        std::string piece;
        // Each byte follows from its position in the whole body, not in the piece, so a lost or
        // swapped piece changes the text.
        for (std::size_t i = offset; i < std::min(size, offset + 1000); ++i) piece += static_cast<char>('a' + i % 26);
        return sink.write(piece.data(), piece.size());
      });
    });
    server.start();
  }
  HttpsServer server;
};

TEST_F(HttpClientTest, SendsOnlyTheUserAgentAndAcceptAnyType) {
  auto client = HttpClient::create({.user_agent = "TavrinInstaller/1.0"});
  ASSERT_TRUE(client);
  auto response = client->get(server.origin() + "/headers");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 200);
  auto body = response->bytes();
  ASSERT_TRUE(body);
  EXPECT_EQ(text(*body), "*/*|TavrinInstaller/1.0|");

  // An Accept header from the caller takes the place of the default, and the user agent stays as
  // it was.
  auto own = client->get(server.origin() + "/headers", {{"Accept", "application/json"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(text(*own->bytes()), "application/json|TavrinInstaller/1.0|");
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  auto client = HttpClient::create();
  auto ten = client->get(server.origin() + "/hop/10");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->status(), 200);
  // The response carries the address that answered last, not the one that was asked for.
  EXPECT_EQ(ten->url(), server.origin() + "/hop/0");
  EXPECT_EQ(text(*ten->bytes()), "arrived");

  auto eleven = client->get(server.origin() + "/hop/11");
  ASSERT_FALSE(eleven);
  // Just the start is compared, which leaves open the address that the text names.
  EXPECT_TRUE(eleven.error().starts_with("error following redirect for url (")) << eleven.error();
}

TEST_F(HttpClientTest, RefusesARedirectToAnotherScheme) {
  auto response = HttpClient::create()->get(server.origin() + "/to-ftp");
  ASSERT_FALSE(response);
  // The error names the target of the redirect and not the address that was requested.
  EXPECT_EQ(response.error(), "error following redirect for url (ftp://127.0.0.1/file)");
}

TEST_F(HttpClientTest, ErrorTextsNameTheKindAndTheAddress) {
  auto client = HttpClient::create();
  const test::ClosedPort closed;
  std::string unreachable = closed.origin();
  auto refused = client->get(unreachable);
  ASSERT_FALSE(refused);
  // The address appears in its normal form: an origin without a path gains a slash.
  EXPECT_EQ(refused.error(), "error sending request for url (" + unreachable + "/)");

  // None of these is an absolute address, so the error has nothing to name. The ftp address below
  // can be parsed and fails by its scheme alone, so its text does include it.
  for (const char* bad : {"", "relative/path", "/downloads/x", "not a url"}) {
    auto r = client->get(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "builder error") << bad;
  }
  auto ftp = client->get("ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), "builder error for url (ftp://127.0.0.1/x)");
}

TEST_F(HttpClientTest, CertificatesAreCheckedAgainstTheTrustStore) {
  test::TempDir dir;
  std::string empty_store = (dir / "empty.pem").string();
  { std::ofstream(empty_store) << ""; }
  // The store holds no certificate at all, so the server's certificate has no known issuer and the
  // handshake fails. It has to be set before the client is created. The failure reads like that of
  // an unreachable server, as both happen while sending.
  ScopedEnv store("SSL_CERT_FILE", empty_store.c_str());
  auto response = HttpClient::create()->get(server.origin() + "/headers");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + server.origin() + "/headers)");
}

TEST_F(HttpClientTest, ABodyOverTheBoundFailsAsABodyError) {
  auto client = HttpClient::create({.max_body_bytes = 1000});
  // The first path announces 4096 bytes in its header, while the second sends chunks and shows its
  // size only as they arrive. In both cases get succeeds and the reading of the body fails.
  for (const char* path : {"/big", "/chunked/1001"}) {
    auto response = client->get(server.origin() + path);
    ASSERT_TRUE(response) << path;
    auto body = response->bytes();
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error(), "request or response body error for url (" + server.origin() + path + ")");
  }
  // The bound itself is allowed: 1000 bytes pass where 1001 did not.
  auto at_bound = client->get(server.origin() + "/chunked/1000");
  ASSERT_TRUE(at_bound);
  auto body = at_bound->bytes();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 1000u);
}

TEST_F(HttpClientTest, TheObserverSeesTheWholeBodyInOrderAsItArrives) {
  // Chunked and with a length; large enough to come in many pieces.
  for (const char* path : {"/chunked/300000", "/big"}) {
    auto response = HttpClient::create()->get(server.origin() + path);
    ASSERT_TRUE(response) << path;
    std::string seen;
    // The observer collects the pieces while bytes still returns the complete body, so the two can
    // be compared afterwards.
    auto body = response->bytes([&](std::span<const std::uint8_t> piece) { seen.append(piece.begin(), piece.end()); });
    ASSERT_TRUE(body) << path << ": " << body.error();
    EXPECT_EQ(seen, text(*body)) << path;
    EXPECT_EQ(seen.size(), std::string(path) == "/big" ? 4096u : 300000u);
  }
  // The comparison above would miss a fault that the observer and the body share, so the content
  // is also built here from the rule that the server uses.
  std::string expected;
  for (std::size_t i = 0; i < 300000; ++i) expected += static_cast<char>('a' + i % 26);
  auto chunked = HttpClient::create()->get(server.origin() + "/chunked/300000");
  EXPECT_EQ(text(*chunked->bytes()), expected);
}

TEST(HttpClientProxy, UpperCaseHttpProxyIsUsedAndNoProxyIsHonoured) {
  HttpServer proxy;
  proxy.routes().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    // A client that uses a proxy for plain http puts the whole address into the request line.
    // Echoing the target therefore shows that the request was sent in proxy form.
    res.set_content("via proxy " + req.target, "text/plain");
  });
  proxy.start();
  HttpServer direct;
  direct.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.start();

  // This stays in force for both blocks below, so in the second one NO_PROXY alone makes the
  // difference.
  ScopedEnv upper("HTTP_PROXY", proxy.origin().c_str());
  ScopedEnv lower("http_proxy", nullptr);
  {
    ScopedEnv none("NO_PROXY", nullptr);
    // Names under .invalid do not resolve, so the answer can only have come through the proxy.
    auto response = HttpClient::create()->get("http://downloads.invalid/x");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(text(*response->bytes()), "via proxy http://downloads.invalid/x");
  }
  {
    ScopedEnv none("NO_PROXY", "127.0.0.1");
    // Had the proxy been used, the text would start with "via proxy".
    auto response = HttpClient::create()->get(direct.origin() + "/x");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(text(*response->bytes()), "direct");
  }
}

// Percent-encodes an address for a query value.
std::string encoded(const std::string& url) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, and a negative char
  // would print as more than two hex digits.
  for (unsigned char c : url) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the closing zero: a colon becomes %3A and a
      // slash %2F. A percent sign is encoded too, as %25, so an address that already contains an
      // encoded one survives being decoded once per hop.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A template because the plain and the TLS server are separate types; all it needs is routes().
template <class Server>
void add_redirect_routes(Server& server) {
  server.routes().Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    // The parameter arrives decoded once, so an inner redirect address is still encoded for the
    // hop after it.
    res.set_header("Location", req.get_param_value("to"));
  });
  server.routes().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
}

// From https down to http only when the client is told to follow; every other
// rule of redirects holds either way.
TEST(HttpClientRedirects, HttpsDownToHttpOnlyWhenTheOptionFollowsIt) {
  HttpsServer secure;
  add_redirect_routes(secure);
  secure.start();
  HttpServer plain;
  add_redirect_routes(plain);
  plain.start();
  // Builds an address on one server that redirects to another address. Nesting two calls gives a
  // chain of two hops.
  auto via = [](const std::string& from, const std::string& to) { return from + "/redirect?to=" + encoded(to); };
  const std::string https_landing = secure.origin() + "/landing";
  const std::string http_landing = plain.origin() + "/landing";
  const std::string ftp = "ftp://127.0.0.1/landing";

  // An empty optional means that the chain ends at a landing page; a value is the address that the
  // error must name. In the sixth row the first hop already leaves https, so that address is the
  // whole second redirect with its query, although the chain would have ended on https.
  struct Case {
    std::string url;
    std::optional<std::string> refused;    // the address of the refused redirect, by default
    std::optional<std::string> following;  // the same, with https to http followed
  } cases[] = {
      {via(secure.origin(), https_landing), std::nullopt, std::nullopt},
      {via(plain.origin(), https_landing), std::nullopt, std::nullopt},
      {via(plain.origin(), http_landing), std::nullopt, std::nullopt},
      {via(secure.origin(), http_landing), http_landing, std::nullopt},
      // Each hop counts: a chain that began on http still may not leave https.
      {via(plain.origin(), via(secure.origin(), http_landing)), http_landing, std::nullopt},
      {via(secure.origin(), via(plain.origin(), https_landing)), via(plain.origin(), https_landing), std::nullopt},
      {via(secure.origin(), ftp), ftp, ftp},
  };
  for (const auto& c : cases) {
    for (const auto policy : {HttpsToHttp::Refuse, HttpsToHttp::Follow}) {
      const bool follow = policy == HttpsToHttp::Follow;
      // Picks the expectation for this policy. The ftp row has the same refusal in both columns,
      // since the option opens the way to http and to no other scheme.
      const auto& refused_at = follow ? c.following : c.refused;
      auto response = HttpClient::create({.https_to_http = policy})->get(c.url);
      if (refused_at) {
        ASSERT_FALSE(response) << c.url << (follow ? " following" : " refusing");
        EXPECT_EQ(response.error(), "error following redirect for url (" + *refused_at + ")");
      } else {
        ASSERT_TRUE(response) << c.url << (follow ? " following" : " refusing") << ": " << response.error();
        EXPECT_EQ(text(*response->bytes()), "landed") << c.url;
      }
    }
  }
  // The safe refusal is what a client gets unless told otherwise.
  EXPECT_FALSE(HttpClient::create()->get(via(secure.origin(), http_landing)));
}

// HTTPS through a CONNECT proxy behaves as it does without one.
class HttpClientConnectProxyTest : public ::testing::Test {
 protected:
  // Every route here sets X-Served-By, so an answer made up by the proxy, or its reply to CONNECT,
  // can be told from one that came from the server.
  void SetUp() override {
    server.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.set_header("X-Served-By", "origin");
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.status = 302;
        res.set_header("Location", "/hop/" + std::to_string(n - 1));
      }
    });
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_header("X-Served-By", "origin");
      res.set_content("not here", "text/plain");
    });
    server.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
      // A 204 answer has no body, so reading it must end at once with an empty result and not with
      // an error.
      res.status = 204;
      res.set_header("X-Served-By", "origin");
    });
    server.start();
  }
  HttpsServer server;
};

TEST_F(HttpClientConnectProxyTest, TheServersAnswerIsSeenNotTheProxys) {
  test::ConnectProxy proxy;
  // The proxy is declared first, so it outlives the environment that points to it.
  test::HttpsProxyEnvironment environment(proxy.origin());
  struct Case {
    std::string path;
    int status;
    std::string body;
    // The address expected after redirects: /hop/3 ends at /hop/0, while the other paths answer
    // directly.
    std::string final_path;
  } cases[] = {
      {"/hop/0", 200, "arrived", "/hop/0"},
      {"/missing", 404, "not here", "/missing"},
      {"/hop/3", 200, "arrived", "/hop/0"},
      {"/latest.json", 204, "", "/latest.json"},
  };
  for (const auto& c : cases) {
    auto response = HttpClient::create()->get(server.origin() + c.path);
    ASSERT_TRUE(response) << c.path << ": " << response.error();
    EXPECT_EQ(response->status(), c.status) << c.path;
    // The server sends this name in mixed case and it is asked for in lower case, so the lookup
    // must ignore case.
    EXPECT_EQ(response->header("x-served-by"), "origin") << c.path;
    EXPECT_EQ(response->url(), server.origin() + c.final_path) << c.path;
    auto body = response->bytes();
    ASSERT_TRUE(body) << c.path << ": " << body.error();
    EXPECT_EQ(text(*body), c.body) << c.path;
  }
  // A client that went past the proxy would pass the checks above as well; the recorded tunnels
  // show that it was used. CONNECT names a host and a port, not an address with a scheme.
  auto tunnels = proxy.connects();
  ASSERT_FALSE(tunnels.empty());
  EXPECT_EQ(tunnels.front(), "127.0.0.1:" + std::to_string(server.port()));
}

// The tunnel is refused before any request can reach the server. The status of the proxy must not
// come back as a response, so the failure is one of sending.
TEST_F(HttpClientConnectProxyTest, AProxyThatAsksForCredentialsFailsTheSending) {
  test::ConnectProxy proxy(test::ConnectProxy::Mode::AskCredentials);
  test::HttpsProxyEnvironment environment(proxy.origin());
  const std::string url = server.origin() + "/hop/0";
  auto response = HttpClient::create()->get(url);
  // The status is read only when the assertion fails, which is when there is a response to ask.
  ASSERT_FALSE(response) << "status " << response->status();
  EXPECT_EQ(response.error(), "error sending request for url (" + url + ")");
  // One entry means that the client did not try again after the refusal.
  EXPECT_EQ(proxy.connects().size(), 1u);
}

// A transfer that comes in at under the low-speed limit on average over the
// window fails with the kind of its stage; a slow one above the limit does not.
class HttpClientLowSpeedTest : public ::testing::Test {
 protected:
  // Long enough for the bursts below to fall into it, and short enough that the paced body that
  // should pass runs on for longer.
  static constexpr auto kWindow = std::chrono::seconds(2);

  // Sends `piece` bytes every `every`, `total` bytes in all, with a length.
  void paced(const std::string& path, std::size_t piece, std::chrono::milliseconds every, std::size_t total) {
    // The numbers are captured by value because the handler runs long after paced has returned.
    server.routes().Get(path, [this, piece, every, total](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(total, "application/octet-stream",
                               [this, piece, every, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The last piece is cut to what is left: with pieces of 1500 and
                                 // a total of 100000, it has 1000 bytes.
                                 std::string data(std::min(piece, total - offset), 'p');
                                 // A failed write means that the client has gone; returning false
                                 // ends the transfer without a further pause.
                                 if (!sink.write(data.data(), data.size())) return false;
                                 return pause(every);
                               });
    });
  }
  // Sleeps unless the test is over; false once it is.
  bool pause(std::chrono::milliseconds time) {
    // Waits in steps of 10 ms against a fixed end, so a handler notices the end of the test soon,
    // even in a pause of 30 seconds.
    const auto end = std::chrono::steady_clock::now() + time;
    while (!over && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !over;
  }
  void TearDown() override {
    // Set before the server is stopped, so that a handler still inside pause returns early.
    over = true;
    server.stop();
  }

  // Declared before the server and so destroyed after it, because the handlers read this flag. It
  // is atomic because they run on threads of the server.
  std::atomic<bool> over{false};
  HttpsServer server;
};

TEST_F(HttpClientLowSpeedTest, BodyBelowTheAverageFailsAsABodyError) {
  using std::chrono::milliseconds;
  paced("/trickle", 10, milliseconds(100), 100000);          // 100 B/s
  // A single burst brings 1500 bytes at once, above the limit of 1024 for one second. Only the
  // average over the window shows that this transfer is too slow.
  paced("/bursts", 1500, milliseconds(2000), 100000);        // 750 B/s, in bursts
  // The 24576 bytes make 12 pieces of 2048, with about 2.75 seconds between the first and the
  // last. The transfer thus outlasts the window of 2 seconds and still has to pass.
  paced("/slow-enough", 2048, milliseconds(250), 24576);     // 8 KiB/s, for longer than the window
  server.start();
  struct Case {
    std::string path;
    bool fails;
  } cases[] = {{"/trickle", true}, {"/bursts", true}, {"/slow-enough", false}};
  for (const auto& c : cases) {
    auto client = HttpClient::create({.low_speed_window = kWindow, .low_speed_bytes_per_second = 1024});
    auto response = client->get(server.origin() + c.path);
    // The headers arrive at once on all three paths, so even the slow ones give a response; the
    // low speed shows when the body is read.
    ASSERT_TRUE(response) << c.path << ": " << response.error();
    auto body = response->bytes();
    if (c.fails) {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error(), "request or response body error for url (" + server.origin() + c.path + ")");
    } else {
      ASSERT_TRUE(body) << c.path << ": " << body.error();
      EXPECT_EQ(body->size(), 24576u);
    }
  }
}

TEST_F(HttpClientLowSpeedTest, NoAnswerWithinTheWindowFailsTheSending) {
  server.routes().Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
    // Far longer than the window, so the client has to give up first. The pause ends early when
    // the test is torn down.
    pause(std::chrono::seconds(30));
    res.set_content("late", "text/plain");
  });
  server.start();
  auto client = HttpClient::create({.low_speed_window = kWindow, .low_speed_bytes_per_second = 1024});
  auto response = client->get(server.origin() + "/silent");
  ASSERT_FALSE(response);
  // No header had arrived, so this counts as a failure of sending, unlike a slow body.
  EXPECT_EQ(response.error(), "error sending request for url (" + server.origin() + "/silent)");
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a standard phrase keeps its number and gets a fixed text in place of the
  // phrase.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A TLS 1.2 server that offers only the given suite (openssl s_server answers any GET with a status page).
// It takes a free port itself and names it once it listens: no other test's
// server can be given the port in between.
class SuiteServer {
 public:
  // Starts the child and returns once it has named its port or closed its output. If something
  // fails, the port stays 0, so callers have to check up() before they use origin().
  explicit SuiteServer(const std::string& suite) {
    const auto& ca = test::test_ca();
    int out[2];
    // Both ends close when a program is executed, but the copy that dup2 makes for standard output
    // does not. The openssl process thus keeps just that one.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      // Drops what the child writes to its error output, which would otherwise mix with the output
      // of the tests.
      std::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", ca.cert_file.c_str(), "-key",
               ca.key_file.c_str(), "-tls1_2", "-cipher", suite.c_str(), "-www", static_cast<char*>(nullptr));
      // Reached only if openssl could not be started. _Exit skips the exit handlers and buffers
      // copied from the test process, and the closing pipe tells the parent to stop waiting.
      std::_Exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own writing end by now; while that was open, the loop below would
    // not see the end of the output if the child died.
    out_ = out[0];
    // "ACCEPT 127.0.0.1:<port>" once it listens (a loaded machine starts it slowly).
    std::string said;
    // Reading single bytes stops right at the end of the ACCEPT line. Until "ACCEPT " has come,
    // the inner find gives npos and the outer one finds nothing from there, so earlier lines do
    // not end the loop.
    char c;
    while (said.find('\n', said.find("ACCEPT ")) == std::string::npos && ::read(out_, &c, 1) == 1) said += c;
    const auto at = said.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(said.c_str() + at + 17);
  }
  bool up() const { return port_ > 0; }
  ~SuiteServer() {
    // The check matters because kill with -1 signals every process that the caller may signal, and
    // pid_ is -1 when no child was started. Waiting for the child afterwards keeps it from staying
    // behind as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);  // kept open until then: the server writes a line now and then
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  // The starting values mean no port, no child and no pipe; the destructor relies on the last two
  // to know what it has to release.
  int port_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(HttpClientTls, OnlyAeadSuitesAreOffered) {
  {
    // This case also shows that the certificate, the process and the address work, so the refusal
    // below can be put down to the suite. Both suites sign with ECDSA, so the test certificate has
    // to hold a key of that kind.
    SuiteServer aead("ECDHE-ECDSA-AES128-GCM-SHA256");
    ASSERT_TRUE(aead.up());
    auto response = HttpClient::create()->get(aead.origin() + "/");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
  }
  {
    // This suite encrypts in CBC mode with a separate checksum and is not an AEAD one. The server
    // offers nothing else, so the two sides share no suite and the handshake fails, which the
    // client reports as an error of sending.
    SuiteServer cbc("ECDHE-ECDSA-AES128-SHA");
    ASSERT_TRUE(cbc.up());
    auto response = HttpClient::create()->get(cbc.origin() + "/");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "error sending request for url (" + cbc.origin() + "/)");
  }
}

}  // namespace
}  // namespace tavrin

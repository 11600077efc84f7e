#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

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

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.status = 302;
        res.set_header("Location", "/hop/" + std::to_string(n - 1));
      }
    });
    server.routes().Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Accept") + "|" + req.get_header_value("User-Agent") + "|" +
                          req.get_header_value("Accept-Encoding"),
                      "text/plain");
    });
    server.routes().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/file");
    });
    server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "application/octet-stream");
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

  auto own = client->get(server.origin() + "/headers", {{"Accept", "application/json"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(text(*own->bytes()), "application/json|TavrinInstaller/1.0|");
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  auto client = HttpClient::create();
  auto ten = client->get(server.origin() + "/hop/10");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->status(), 200);
  EXPECT_EQ(ten->url(), server.origin() + "/hop/0");
  EXPECT_EQ(text(*ten->bytes()), "arrived");

  auto eleven = client->get(server.origin() + "/hop/11");
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().starts_with("error following redirect for url (")) << eleven.error();
}

TEST_F(HttpClientTest, RefusesARedirectToAnotherScheme) {
  auto response = HttpClient::create()->get(server.origin() + "/to-ftp");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error following redirect for url (ftp://127.0.0.1/file)");
}

TEST_F(HttpClientTest, ErrorTextsNameTheKindAndTheAddress) {
  auto client = HttpClient::create();
  int port = test::unused_port();
  std::string unreachable = "https://127.0.0.1:" + std::to_string(port);
  auto refused = client->get(unreachable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + unreachable + "/)");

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
  ScopedEnv store("SSL_CERT_FILE", empty_store.c_str());
  auto response = HttpClient::create()->get(server.origin() + "/headers");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + server.origin() + "/headers)");
}

TEST_F(HttpClientTest, ABodyOverTheBoundFailsAsABodyError) {
  auto client = HttpClient::create({.max_body_bytes = 1000});
  auto response = client->get(server.origin() + "/big");
  ASSERT_TRUE(response);
  auto body = response->bytes();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "request or response body error for url (" + server.origin() + "/big)");
}

TEST(HttpClientProxy, UpperCaseHttpProxyIsUsedAndNoProxyIsHonoured) {
  HttpServer proxy;
  proxy.routes().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via proxy " + req.target, "text/plain");
  });
  proxy.start();
  HttpServer direct;
  direct.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.start();

  ScopedEnv upper("HTTP_PROXY", proxy.origin().c_str());
  ScopedEnv lower("http_proxy", nullptr);
  {
    ScopedEnv none("NO_PROXY", nullptr);
    auto response = HttpClient::create()->get("http://downloads.invalid/x");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(text(*response->bytes()), "via proxy http://downloads.invalid/x");
  }
  {
    ScopedEnv none("NO_PROXY", "127.0.0.1");
    auto response = HttpClient::create()->get(direct.origin() + "/x");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(text(*response->bytes()), "direct");
  }
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A TLS 1.2 server that offers only the given suite (openssl s_server answers any GET with a status page).
class SuiteServer {
 public:
  explicit SuiteServer(const std::string& suite) : port_(test::unused_port()) {
    const auto& ca = test::test_ca();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", ("127.0.0.1:" + std::to_string(port_)).c_str(),
               "-cert", ca.cert_file.c_str(), "-key", ca.key_file.c_str(), "-tls1_2", "-cipher", suite.c_str(), "-www",
               static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    // Wait until the port accepts connections.
    for (int i = 0; i < 100; ++i) {
      std::string probe = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) + "' 2>/dev/null";
      if (std::system(probe.c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SuiteServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_;
};

TEST(HttpClientTls, OnlyAeadSuitesAreOffered) {
  {
    SuiteServer aead("ECDHE-ECDSA-AES128-GCM-SHA256");
    auto response = HttpClient::create()->get(aead.origin() + "/");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
  }
  {
    SuiteServer cbc("ECDHE-ECDSA-AES128-SHA");
    auto response = HttpClient::create()->get(cbc.origin() + "/");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "error sending request for url (" + cbc.origin() + "/)");
  }
}

}  // namespace
}  // namespace tavrin

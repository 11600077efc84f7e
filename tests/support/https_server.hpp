#pragma once
// Local HTTPS servers on 127.0.0.1 with a certificate of a CA made for the
// test run. The CA is written to a temporary file and SSL_CERT_FILE points at
// it, so the product's HTTP client trusts these servers and nothing else.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tavrin::test {

struct TestCa {
  std::filesystem::path ca_file;    // PEM of the CA certificate
  std::filesystem::path cert_file;  // server certificate for 127.0.0.1 / localhost
  std::filesystem::path key_file;
};

// Made once per process; also sets SSL_CERT_FILE (and unsets SSL_CERT_DIR).
const TestCa& test_ca();

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();

  // Add routes before start().
  httplib::SSLServer& routes() { return *server_; }
  // On a free port, or on the given one once nobody else holds it (a minute
  // at most). Never beside another server on the same port.
  void start(int port = 0);
  void stop();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Plain HTTP twin for http:// cases.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  httplib::Server& routes() { return *server_; }
  void start();
  void stop();
  int port() const { return port_; }
  std::string origin() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens at the moment of the call;
// a test running beside this one may be given it next.
int unused_port();

// A port on 127.0.0.1 that refuses connections for the object's lifetime: a
// socket of its own stays bound to it without listening, so no server of
// another test is given it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tavrin::test

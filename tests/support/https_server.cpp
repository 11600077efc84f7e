#include "support/https_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/util.hpp"

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

TestCa make_ca() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-test-ca-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for the test CA");
  const fs::path dir = pattern;
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto d = [&dir](const char* name) { return shell_quote((dir / name).string()); };
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TavrinTestCA "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      "-keyout " + d("ca.key") + " -out " + d("ca.pem"));
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
      "-keyout " + d("server.key") + " -out " + d("server.csr"));
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -in " + d("server.csr") + " -CA " + d("ca.pem") + " -CAkey " + d("ca.key") +
      " -CAcreateserial -days 2 -extfile " + d("ext.cnf") + " -out " + d("server.pem"));
  ::setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // Loopback servers must never be reached through a proxy of the environment.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  return ca;
}

// A loaded machine can hold a client for seconds between the steps of its TLS
// handshake or before it sends its request. The library's limit for each of
// those waits (5 s) would end the connection first, and the program would
// report a sending error of the server's making: the server waits as long as
// the program itself would (30 s to connect, 60 s for the head of the answer).
constexpr time_t kClientPatienceSeconds = 60;

// SO_REUSEADDR only, not the library's SO_REUSEPORT: with that, a second
// server on the same port (another run of the end-to-end tests, the demo) is
// bound beside this one and the kernel hands it some of the connections, which
// fail on its certificate as sending errors.
void bind_alone(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void configure(httplib::Server& server) {
  server.set_socket_options(bind_alone);
  server.set_read_timeout(kClientPatienceSeconds, 0);
  server.set_write_timeout(kClientPatienceSeconds, 0);
  server.set_keep_alive_timeout(kClientPatienceSeconds);
}

// Removed when the process that made it ends (not when a child of it does).
struct OwnedCa {
  TestCa ca;
  pid_t owner = ::getpid();
  ~OwnedCa() {
    std::error_code ec;
    if (::getpid() == owner) fs::remove_all(ca.ca_file.parent_path(), ec);
  }
};

}  // namespace

const TestCa& test_ca() {
  static const OwnedCa owned{make_ca()};
  return owned.ca;
}

HttpsServer::HttpsServer() {
  const TestCa& ca = test_ca();
  server_ = std::make_unique<httplib::SSLServer>(ca.cert_file.c_str(), ca.key_file.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
  configure(*server_);
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // Another run may hold the port for a while: waited for, a minute at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server_->bind_to_port("127.0.0.1", port)) {
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("port " + std::to_string(port) + " is taken");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
  (void)test_ca();
  configure(*server_);
}
HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  // No SO_REUSEADDR: nobody else may bind the port while it is held.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("no port to hold closed");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace tavrin::test

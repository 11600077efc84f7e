/*
 * Runs a small HTTP proxy on loopback for tests, which either tunnels CONNECT requests or answers
 * them with a demand for credentials. One thread accepts clients and gives each a thread of its
 * own, which reads the request head, records the target and then refuses it or copies bytes both
 * ways. The threads poll with a short timeout and look at a shared stop flag, so the destructor
 * can join them. A mutex guards the recorded targets and the growing list of threads.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace tavrin::test {

namespace {

// Bounds how long an idle loop takes to notice stopping_.
constexpr int kPollMs = 100;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A TCP connection to 127.0.0.1:<port>; -1 when it cannot be made.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode) : mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, so the system picks a free one; getsockname() below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    throw std::runtime_error("test proxy cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listener at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  // The acceptor goes first: it is the one that adds to connections_, so the list is final when
  // the loop below walks it. The listener is closed only when nobody polls it any more.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
}

std::string ConnectProxy::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // The request head, read within a bounded time.
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The size is tested before each read, so the head can reach 16383 + 4096 = 20479 bytes at most.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !stopping_ &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t head_end = head.find("\r\n\r\n");
  if (head_end == std::string::npos || !head.starts_with("CONNECT ")) {
    ::close(client);
    return;
  }
  std::string authority = head.substr(8, head.find(' ', 8) - 8);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the mode is looked at, so requests answered with 407 or 502 are listed too.
    connects_.push_back(authority);
  }
  if (mode_ == Mode::AskCredentials) {
    send_all(client,
             "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
             "Content-Type: text/plain\r\nContent-Length: 13\r\n\r\nsign in first");
    ::close(client);
    return;
  }
  // Tunnels lead to loopback addresses only.
  std::size_t colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  int upstream = -1;
  if (colon != std::string::npos && (host == "127.0.0.1" || host == "localhost"))
    upstream = connect_loopback(std::stoi(authority.substr(colon + 1)));
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  // Bytes that arrived together with the head already belong to the tunnel, so they go upstream
  // before anything else is read. With none, send_all() gets an empty view and succeeds.
  bool open = send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
              send_all(upstream, std::string_view(head).substr(head_end + 4));
  while (open && !stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors are read as well, so that recv() reports the end and closes the
      // tunnel.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      // 1 - i is the opposite side. An end or error on either side stops both directions.
      open = n > 0 && send_all(p[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace tavrin::test

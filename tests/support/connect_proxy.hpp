#pragma once
// An HTTP proxy on 127.0.0.1 that answers CONNECT, as HTTPS_PROXY names one:
// it opens a tunnel to a loopback address and relays bytes both ways, or,
// when made to ask for credentials, answers every CONNECT with 407.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/util.hpp"

namespace tavrin::test {

class ConnectProxy {
 public:
  enum class Mode { Tunnel, AskCredentials };

  explicit ConnectProxy(Mode mode = Mode::Tunnel);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The "host:port" of every CONNECT received, in order.
  std::vector<std::string> connects() const;

 private:
  void accept_loop();
  void serve(int client);

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> connects_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// For the object's lifetime HTTPS_PROXY names the proxy and every other
// proxy variable, either case, is cleared.
class HttpsProxyEnvironment {
 public:
  explicit HttpsProxyEnvironment(const std::string& proxy_origin) {
    for (const char* name : {"https_proxy", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      vars_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    vars_.push_back(std::make_unique<ScopedEnv>("HTTPS_PROXY", proxy_origin.c_str()));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace tavrin::test

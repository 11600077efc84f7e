#pragma once
// A download server for the Expert Advisor: a metadata document and files,
// each answer set by the test.
#include <map>
#include <mutex>
#include <string>

#include "platform/sha256.hpp"
#include "support/https_server.hpp"

namespace tavrin::test {

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class EaServer {
 public:
  // On a free port, or on the given one.
  explicit EaServer(int port = 0) {
    server_.routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (res.status != 204) res.set_content(it->second.body, it->second.content_type);
    });
    server_.start(port);
  }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  void set_meta(const std::string& body, int status = 200) { set("/downloads/ex5/meta.json", {status, body}); }
  // Publishes a file and a metadata document naming it.
  void publish(const std::string& version, const std::string& content, const std::string& path = "/files/Tavrin.ex5") {
    set(path, {200, content, "application/octet-stream"});
    set_meta(R"({"version":")" + version + R"(","url":")" + origin() + path + R"(","hash":")" + sha256(content) +
             R"("})");
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

  std::string origin() const { return server_.origin(); }

  static std::string sha256(const std::string& content) {
    return Sha256::to_hex(Sha256::digest(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }

 private:
  HttpsServer server_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
};

}  // namespace tavrin::test

#pragma once
// Shared pieces of the self-update tests: real minisign keys and signatures
// made by the minisign tool, ZIP archives written by Python's zipfile, and the
// files and processes around them.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/minisign.hpp"
#include "support/https_server.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

extern char** environ;

namespace tavrin::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const std::filesystem::path& file) {
  const Bytes bytes = read_bytes(file);
  return std::string(bytes.begin(), bytes.end());
}

inline void write_bytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with standard input from /dev/null and waits; answers its exit status (-1: not run).
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& output = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A key pair made by the minisign tool, without a password.
class MinisignKey {
 public:
  MinisignKey() {
    const int status = run_program({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                                    (dir_ / "key.sec").string()});
    if (status != 0) ADD_FAILURE() << "minisign -G failed with " << status;
  }

  // The configuration's form: Base64 of the whole public-key file.
  std::string pubkey() const { return minisign::base64_encode(read_bytes(dir_ / "key.pub")); }

  // The manifest's form: Base64 of the whole signature file. The default is
  // the prehashed form; legacy signs the data itself.
  std::string sign(std::span<const std::uint8_t> data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1767225600\tfile:package") const {
    const auto file = dir_ / "package";
    write_bytes(file, data);
    std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                  "-x", (dir_ / "package.minisig").string(), "-t", trusted_comment};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    const int status = run_program(argv);
    if (status != 0) ADD_FAILURE() << "minisign -S failed with " << status;
    return minisign::base64_encode(read_bytes(dir_ / "package.minisig"));
  }

 private:
  TempDir dir_;
};

// The text inside a Base64 layer, and back.
inline std::string unwrap(const std::string& base64) {
  const auto bytes = minisign::base64_decode(base64);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}
inline std::string wrap(const std::string& text) { return minisign::base64_encode(bytes_of(text)); }

// A ZIP archive with the entries in the given order, written by Python's
// zipfile module (a writer apart from the reader under test): files deflated,
// names ending in "/" folders. Streamed, it is written as into a pipe: every
// entry stored, its sizes and checksum in a record after its data.
inline Bytes make_zip(const std::vector<std::pair<std::string, std::string>>& entries, bool streamed = false) {
  static constexpr const char* kWriter = R"(
import io, sys, zipfile
out, streamed, rest = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
class Pipe(io.RawIOBase):
    def __init__(self, file): self.file = file
    def writable(self): return True
    def write(self, data): return self.file.write(data)
with open(out, "wb") as file, zipfile.ZipFile(Pipe(file) if streamed else file, "w") as archive:
    for name, path in zip(rest[::2], rest[1::2]):
        info = zipfile.ZipInfo(name, date_time=(2026, 1, 2, 3, 4, 6))
        folder = name.endswith("/")
        info.external_attr = (0o40755 << 16 | 0x10) if folder else 0o100644 << 16
        if not folder and not streamed:
            info.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as content:
            archive.writestr(info, content.read())
)";
  TempDir dir;
  const auto file = dir / "archive.zip";
  // Debian's own Python (scripts/setup installs it), not a wrapper earlier on PATH.
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kWriter, file.string(), streamed ? "1" : "0"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto content = dir / ("entry" + std::to_string(i));
    write_bytes(content, bytes_of(entries[i].second));
    argv.push_back(entries[i].first);
    argv.push_back(content.string());
  }
  const auto log = dir / "python.log";
  if (const int status = run_program(argv, log); status != 0) {
    ADD_FAILURE() << "python3 zipfile failed with " << status << ": " << read_text(log);
    return {};
  }
  return read_bytes(file);
}

// A Debian package made by dpkg-deb from a control file alone.
inline Bytes make_debian_package(const std::string& name, const std::string& version) {
  TempDir dir;
  std::filesystem::create_directories(dir / "root/DEBIAN");
  std::ofstream(dir / "root/DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                             << "\nArchitecture: all\nMaintainer: Tavrin <dev@tavrin.invalid>\n"
                                                "Description: a package made by a test\n";
  const auto deb = dir / "package.deb";
  const int status =
      run_program({"dpkg-deb", "--root-owner-group", "--build", (dir / "root").string(), deb.string()});
  if (status != 0) ADD_FAILURE() << "dpkg-deb --build failed with " << status;
  return read_bytes(deb);
}

// Points the temporary folder at a fresh one for the lifetime of the object.
class ScopedTempFolder {
 public:
  ScopedTempFolder() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~ScopedTempFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::vector<std::filesystem::path> entries() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) found.push_back(entry.path());
    return found;
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// A download server on 127.0.0.1: answers set per path, requests recorded.
class ReleaseServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Request {
    std::string path;
    std::string accept;
    std::string user_agent;
  };

  ReleaseServer() {
    server_.routes().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      requests_.push_back({request.path, request.get_header_value("Accept"), request.get_header_value("User-Agent")});
      const auto it = replies_.find(request.path);
      if (it == replies_.end()) {
        response.status = 404;
        return;
      }
      response.status = it->second.status;
      if (it->second.status != 204) response.set_content(it->second.body, it->second.content_type);
    });
    server_.start();
  }

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const { return server_.origin() + path; }
  std::vector<Request> requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> found;
    for (const auto& request : requests_) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  // Last: its thread reads the members above, so it starts after them and stops before them.
  HttpsServer server_;
};

// A headless application whose updater asks the given endpoints.
inline std::unique_ptr<TestApp> updater_app(std::vector<std::string> endpoints, std::string pubkey = {},
                                            std::vector<std::string> args = {"/opt/tavrin/tavrin"},
                                            UpdaterTarget target = {"windows", "x86_64", "nsis"}) {
  TestAppOptions options;
  options.target = std::move(target);
  options.config.updater.endpoints = std::move(endpoints);
  if (!pubkey.empty()) options.config.updater.pubkey = std::move(pubkey);
  options.args = std::move(args);
  return std::make_unique<TestApp>(std::move(options));
}

}  // namespace tavrin::test

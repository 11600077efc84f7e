// Installs a newer release from the endpoint in TAVRIN_PROBE_ENDPOINT, verified
// with the key in TAVRIN_PROBE_PUBKEY, handing the installer its own arguments.
// Exit codes: 0 from the installer's start; 1 an error (its text on standard
// error); 2 no newer release; 3 the process did not end after the start.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/app_configuration.hpp"
#include "core/app_update.hpp"
#include "platform/shell_handle.hpp"

namespace {

class ProcessHost : public tavrin::AppHost {
 public:
  std::shared_ptr<tavrin::ShellWindow> window(std::string_view) override { return nullptr; }
  std::expected<void, std::string> emit_all(std::string_view, const nlohmann::json&) override { return {}; }
  void exit(int code) override { std::_Exit(code); }
  // Leaves a mark beside the output file, so the installer can tell that the hook ran first.
  void pre_exit() override {
    if (const char* out = std::getenv("TAVRIN_PROBE_OUT")) {
      std::FILE* mark = std::fopen((std::string(out) + ".pre-exit").c_str(), "w");
      if (mark != nullptr) std::fclose(mark);
    }
  }

  // Double fork: the installer belongs to no one and outlives this process.
  void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      if (::fork() == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::_exit(0);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
  }

  void end_process(int code) override { std::_Exit(code); }
};

}  // namespace

int main(int argc, char** argv) {
  const char* endpoint = std::getenv("TAVRIN_PROBE_ENDPOINT");
  const char* pubkey = std::getenv("TAVRIN_PROBE_PUBKEY");
  if (endpoint == nullptr || pubkey == nullptr) {
    std::fputs("TAVRIN_PROBE_ENDPOINT and TAVRIN_PROBE_PUBKEY must be set\n", stderr);
    return 1;
  }
  auto parts = std::make_shared<tavrin::ShellParts>();
  parts->config = tavrin::app_configuration();
  parts->config.updater.endpoints = {endpoint};
  parts->config.updater.pubkey = pubkey;
  parts->icon = tavrin::default_window_icon();
  parts->target = {"windows", "x86_64", "nsis"};
  parts->args.assign(argv, argv + argc);
  parts->executable = std::filesystem::read_symlink("/proc/self/exe");
  parts->host = std::make_shared<ProcessHost>();

  const auto installed = tavrin::install_available_app_update(tavrin::ShellHandle(parts));
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  return *installed ? 3 : 2;
}

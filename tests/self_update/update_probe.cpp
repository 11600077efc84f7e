// Installs a newer release from the endpoint in TAVRIN_PROBE_ENDPOINT, verified
// with the key in TAVRIN_PROBE_PUBKEY, handing the installer its own arguments.
// Its platform keys are those of TAVRIN_PROBE_TARGET ("os arch kind"; default
// "windows x86_64 nsis"). Started again after an installation (the file
// "$TAVRIN_PROBE_OUT.started" exists), it only writes its process id and
// arguments to "$TAVRIN_PROBE_OUT.restarted" and exits 0.
// Exit codes: 0 from the installer's start; 1 an error (its text on standard
// error); 2 no newer release; 3 the process did not end after the start.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/app_configuration.hpp"
#include "core/app_update.hpp"
#include "platform/shell/detached_process.hpp"
#include "platform/shell_handle.hpp"

namespace {

class ProcessHost : public tavrin::AppHost {
 public:
  std::shared_ptr<tavrin::ShellWindow> window(std::string_view) override { return nullptr; }
  std::expected<void, std::string> emit_all(std::string_view, const nlohmann::json&) override { return {}; }
  void begin_exit() override {}
  void exit(int code) override { std::_Exit(code); }
  // Leaves a mark beside the output file, so the installer can tell that the hook ran first.
  void pre_exit() override {
    if (const char* out = std::getenv("TAVRIN_PROBE_OUT")) std::ofstream(std::string(out) + ".pre-exit");
  }
  void cancel_pre_exit() override {
    if (const char* out = std::getenv("TAVRIN_PROBE_OUT")) std::filesystem::remove(std::string(out) + ".pre-exit");
  }
  std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) override {
    return tavrin::start_detached_process(program, args);
  }
  std::expected<void, std::string> start_detached_then(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& then_program,
                                                       const std::vector<std::string>& then_args,
                                                       const std::vector<std::string>& then_env) override {
    return tavrin::start_detached_then(program, args, then_program, then_args, then_env);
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
  if (const char* out = std::getenv("TAVRIN_PROBE_OUT")) {
    const std::string started = std::string(out) + ".started";
    if (std::filesystem::exists(started)) {
      std::ofstream restarted(std::string(out) + ".restarted.part");
      restarted << ::getpid() << '\n';
      const char* tried = std::getenv("TAVRIN_UPDATE_TRIED");
      restarted << "tried " << (tried ? tried : "(none)") << '\n';
      for (int i = 1; i < argc; ++i) restarted << argv[i] << '\n';
      restarted.close();
      std::filesystem::rename(std::string(out) + ".restarted.part", std::string(out) + ".restarted");
      return 0;
    }
    std::ofstream{started};
  }
  auto parts = std::make_shared<tavrin::ShellParts>();
  parts->config = tavrin::app_configuration();
  parts->config.updater.endpoints = {endpoint};
  parts->config.updater.pubkey = pubkey;
  parts->icon = tavrin::default_window_icon();
  parts->target = {"windows", "x86_64", "nsis"};
  if (const char* target = std::getenv("TAVRIN_PROBE_TARGET")) {
    std::istringstream(target) >> parts->target.os >> parts->target.arch >> parts->target.installer_kind;
  }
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

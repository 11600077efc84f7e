#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/shell/detached_process.hpp"
#include "platform/shell/instance_guard.hpp"
#include "support/test_app.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Starts the program from a task thread that blocks signals, and waits for
// the file it writes to hold its last line.
std::string started_program_writes(const std::vector<std::string>& args, const std::filesystem::path& out,
                                   const std::string& last_line) {
  std::expected<void, std::string> started;
  std::thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::vector<std::string> rest(args.begin() + 1, args.end());
    started = start_detached_process(args.front(), rest);
  }).join();
  EXPECT_TRUE(started.has_value()) << started.error();
  std::string text;
  for (int i = 0; i < 400 && text.find(last_line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    std::ifstream in(out);
    std::stringstream read;
    read << in.rdbuf();
    text = read.str();
  }
  return text;
}

std::string field(const std::string& report, const std::string& key) {
  const auto at = report.find(key + ":");
  if (at == std::string::npos) return "(missing)";
  const auto start = report.find_first_not_of(" \t", at + key.size() + 1);
  return report.substr(start, report.find('\n', start) - start);
}

TEST(DetachedProcess, StartsLikeAFreshProcessInASessionOfItsOwn) {
  test::TempDir dir;
  InstanceGuard guard(dir.path(), "app.tavrin.detached");
  ASSERT_EQ(guard.start({{"x"}, "/"}, [](SecondStart, HandOverReply) {}), InstanceGuard::Outcome::first);
  // As GIO does in the shell.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // cp reads its own status: what the program is started with, untouched by a shell.
  const std::string status =
      started_program_writes({"/bin/cp", "/proc/self/status", (dir / "status").string()}, dir / "status",
                             "nonvoluntary_ctxt_switches");
  const std::string fds = started_program_writes(
      {"/bin/sh", "-c", "for fd in /proc/self/fd/*; do readlink \"$fd\"; done > '" + (dir / "fds").string() + "'; echo end >> '" + (dir / "fds").string() + "'"},
      dir / "fds", "end\n");
  std::signal(SIGPIPE, previous);

  struct Expectation {
    const char* key;
    std::string value;
  };
  for (const auto& [key, value] : {
           Expectation{"SigBlk", "0000000000000000"},
           Expectation{"SigIgn", "0000000000000000"},
       })
    EXPECT_EQ(field(status, key), value) << key << " in\n" << status;
  EXPECT_NE(field(status, "NSsid"), std::to_string(getsid(0))) << status;
  EXPECT_NE(field(status, "NSsid"), "(missing)") << status;
  // The single-instance lock and socket stay with the shell.
  EXPECT_EQ(fds.find(guard.lock_path().string()), std::string::npos) << fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) == 0) EXPECT_EQ(fds.find(target), std::string::npos) << target << " in\n" << fds;
  }
}

TEST(DetachedProcess, ProgramThatCannotStartIsAnErrorText) {
  const auto started = start_detached_process("/nonexistent/tavrin-installer", {});
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("/nonexistent/tavrin-installer"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace tavrin

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
  for (int i = 0; i < 2400 && text.find(last_line) == std::string::npos; ++i) {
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
  ASSERT_EQ(guard.start({{"x"}, "/"}, [](SecondStart) { return true; }), InstanceGuard::Outcome::first);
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
    if (target.rfind("socket:", 0) == 0) {
      EXPECT_EQ(fds.find(target), std::string::npos) << target << " in\n" << fds;
    }
  }
}

TEST(DetachedProcess, ProgramThatCannotStartIsAnErrorText) {
  const auto started = start_detached_process("/nonexistent/tavrin-installer", {});
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("/nonexistent/tavrin-installer"), std::string::npos) << started.error();
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream read;
  read << in.rdbuf();
  return read.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The process that starts the first program stays to start the second one:
// once the first has ended, whatever its exit status, and the starting
// process has ended too, with the arguments as they are, the environment
// given, and holding none of the starting process's files.
TEST(DetachedProcess, ThenProgramAfterTheFirstWhateverItsAnswerAndTheEndOfTheStarter) {
  for (const int first_exit : {0, 1, 126, 127}) {
    SCOPED_TRACE(first_exit);
    test::TempDir dir;
    // Like the single-instance lock and socket: held, and closed on exec.
    const int lock = open((dir / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);

    const std::string first = "{ echo $PPID; for fd in /proc/$PPID/fd/*; do readlink \"$fd\"; done; } > '" +
                              (dir / "first.part").string() + "'; mv '" + (dir / "first.part").string() + "' '" +
                              (dir / "first").string() + "'; exit " + std::to_string(first_exit);
    const std::string then = "s=$(sed -e 's/.*) //' /proc/$STARTER/stat 2>/dev/null | cut -c1); "
                             "case \"$s\" in Z|'') s=ended;; esac; printf '%s\\n' $$ \"$s\" \"$TRIED\" \"$KEPT\" \"$@\" > '" +
                             (dir / "then.part").string() + "'; mv '" + (dir / "then.part").string() + "' '" +
                             (dir / "then").string() + "'";
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      setenv("STARTER", std::to_string(getpid()).c_str(), 1);
      setenv("TRIED", "before", 1);
      setenv("KEPT", "kept", 1);
      const auto started = start_detached_then("/bin/sh", {"-c", first}, "/bin/sh", {"-c", then, "sh", "a b", "$(id)"},
                                               {"TRIED=1.3.0"});
      // Still running a while after the first program ended.
      for (int i = 0; i < 2400 && !std::filesystem::exists(dir / "first"); ++i) std::this_thread::sleep_for(25ms);
      std::this_thread::sleep_for(300ms);
      _exit(started ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto first_lines = lines_of(read_file(dir / "first"));
    ASSERT_FALSE(first_lines.empty()) << "the first program did not run";
    const std::string detached = first_lines[0];
    // Whatever the detached process holds, it is none of the starter's files.
    for (const int fd : {lock, sockets[0], sockets[1]}) {
      std::error_code error;
      const std::string target =
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
      for (std::size_t i = 1; i < first_lines.size(); ++i) EXPECT_NE(first_lines[i], target);
    }

    // The same detached process became the second program, after the starter had ended.
    for (int i = 0; i < 2400 && !std::filesystem::exists(dir / "then"); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(lines_of(read_file(dir / "then")),
              (std::vector<std::string>{detached, "ended", "1.3.0", "kept", "a b", "$(id)"}));
    close(lock);
    close(sockets[0]);
    close(sockets[1]);
  }
}

// A first program that cannot be started is the error, and nothing comes after
// it, not even once the starter has ended.
TEST(DetachedProcess, ThenProgramNeverRunsWhenTheFirstCannotStart) {
  test::TempDir dir;
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    const auto started = start_detached_then("/nonexistent/pkexec", {}, "/bin/sh",
                                             {"-c", "touch '" + (dir / "then").string() + "'"});
    std::ofstream(dir / "error") << (started ? "started" : started.error());
    _exit(0);
  }
  ASSERT_EQ(waitpid(starter, nullptr, 0), starter);
  EXPECT_EQ(read_file(dir / "error"), "cannot start /nonexistent/pkexec: No such file or directory");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(std::filesystem::exists(dir / "then"));
}

}  // namespace
}  // namespace tavrin

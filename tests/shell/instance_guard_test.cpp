#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include "platform/shell/instance_guard.hpp"
#include "support/test_app.hpp"

extern char** environ;

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Starts the probe as a real process in cwd; answers its pid (-1: not started).
pid_t spawn_probe(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> all{TAVRIN_GUARD_PROBE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int exit_code_of(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the probe and answers its exit code.
int run_probe(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  return exit_code_of(spawn_probe(args, cwd));
}

struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SecondStart> starts;

  void add(SecondStart start) {
    std::lock_guard lock(mutex);
    starts.push_back(std::move(start));
    changed.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return starts.size() >= count; });
  }
};

TEST(InstanceGuard, SecondProcessHandsItsArgumentsAndFolderToTheFirstAndExitsZero) {
  test::TempDir dir;
  const auto work = dir / "work folder";
  std::filesystem::create_directories(work);
  Received received;
  InstanceGuard first(dir.path(), "app.tavrin.test");
  ASSERT_EQ(first.start({{"first"}, "/"}, [&](SecondStart s) { received.add(std::move(s)); }),
            InstanceGuard::Outcome::first);

  const std::string folder = dir.path().string();
  EXPECT_EQ(run_probe({folder, "app.tavrin.test", "--autostart", "ünïcode arg"}, work), 0);
  EXPECT_EQ(run_probe({folder, "app.tavrin.test", "again"}, dir.path()), 0);
  // Not text at all: handed over byte for byte all the same.
  EXPECT_EQ(run_probe({folder, "app.tavrin.test", "\xff\xfe", ""}, dir.path()), 0);

  ASSERT_TRUE(received.wait_for(3));
  const std::vector<std::string> expected{TAVRIN_GUARD_PROBE, folder, "app.tavrin.test", "--autostart", "ünïcode arg"};
  EXPECT_EQ(received.starts[0].args, expected);
  EXPECT_EQ(received.starts[0].cwd, work.string());
  EXPECT_EQ(received.starts[1].args.back(), "again");
  EXPECT_EQ(received.starts[1].cwd, folder);
  const std::vector<std::string> odd{TAVRIN_GUARD_PROBE, folder, "app.tavrin.test", "\xff\xfe", ""};
  EXPECT_EQ(received.starts[2].args, odd);
}

// An instance that ends while a second start talks to it: it takes the
// hand-over without answering and then frees the lock.
TEST(InstanceGuard, SecondStartThatMeetsAnEndingInstanceBecomesTheFirst) {
  test::TempDir dir;
  const InstanceGuard names(dir.path(), "app.tavrin.ending");
  const int lock = open(names.lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, names.socket_path().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  const pid_t probe = spawn_probe({dir.path().string(), "app.tavrin.ending", "--autostart"}, dir.path());
  ASSERT_GT(probe, 0);
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the second start never came";
  const int peer = accept(listener, nullptr, nullptr);
  char buffer[256];
  while (read(peer, buffer, sizeof buffer) > 0) {
  }
  close(lock);  // the instance ends: its lock is free
  close(peer);  // and the hand-over is never answered
  close(listener);

  EXPECT_EQ(exit_code_of(probe), 3);
}

TEST(InstanceGuard, LockIsPerNameAndFreedWithItsHolder) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  {
    InstanceGuard first(dir.path(), "app.tavrin.one");
    ASSERT_EQ(first.start({{"x"}, "/"}, [](SecondStart) {}), InstanceGuard::Outcome::first);
    // Another identifier is another application.
    EXPECT_EQ(run_probe({folder, "app.tavrin.two"}, dir.path()), 3);
  }
  // The holder is gone, with a stale socket file or not: the next start is the first.
  EXPECT_EQ(run_probe({folder, "app.tavrin.one"}, dir.path()), 3);
}

TEST(InstanceGuard, FolderFallsBackToAPrivateFolderUnderTheTemporaryFolder) {
  test::TempDir dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = runtime ? runtime : "";
  const char* tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = tmp ? tmp : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", dir.path().c_str(), 1);

  const auto folder = instance_guard_folder("app.tavrin.test");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->parent_path(), dir.path());
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(instance_guard_folder("app.tavrin.test"), dir.path());

  if (runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
  if (tmp) setenv("TMPDIR", saved_tmp.c_str(), 1); else unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tavrin

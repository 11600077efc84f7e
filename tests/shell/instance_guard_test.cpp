#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/shell/instance_guard.hpp"
#include "support/test_app.hpp"

extern char** environ;

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Runs the probe as a real process in cwd; answers its exit code.
int run_probe(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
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
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

  ASSERT_TRUE(received.wait_for(2));
  const std::vector<std::string> expected{TAVRIN_GUARD_PROBE, folder, "app.tavrin.test", "--autostart", "ünïcode arg"};
  EXPECT_EQ(received.starts[0].args, expected);
  EXPECT_EQ(received.starts[0].cwd, work.string());
  EXPECT_EQ(received.starts[1].args.back(), "again");
  EXPECT_EQ(received.starts[1].cwd, folder);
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

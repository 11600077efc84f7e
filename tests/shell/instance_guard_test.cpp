#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include "platform/shell/instance_guard.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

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
  ASSERT_EQ(first.start({{"first"}, "/"},
                        [&](SecondStart s, HandOverReply reply) {
                          received.add(std::move(s));
                          reply.accept();
                        }),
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

// A start that comes while the instance quits (its last save taking a while)
// must not be lost: only an instance that goes on takes it over; one on its way
// out leaves it unanswered, and the start becomes the instance once it is gone.
TEST(InstanceGuard, ALaterStartEndsOnlyWhenTheInstanceTakesItOver) {
  struct Case {
    const char* name;
    bool goes_on;
    int probe_exit;  // 0: handed over, 3: became the instance
  } cases[] = {
      {"running instance", true, 0},
      {"quitting instance", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<HandOverReply> unanswered;
    int starts = 0;
    auto first = std::make_unique<InstanceGuard>(dir.path(), "app.tavrin.quit");
    ASSERT_EQ(first->start({{"first"}, "/"},
                           [&](SecondStart, HandOverReply reply) {
                             std::lock_guard lock(mutex);
                             ++starts;
                             if (c.goes_on) reply.accept(); else unanswered.push_back(std::move(reply));
                             arrived.notify_all();
                           }),
              InstanceGuard::Outcome::first);

    const pid_t probe = spawn_probe({dir.path().string(), "app.tavrin.quit"}, dir.path());
    ASSERT_GT(probe, 0);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return starts > 0; })) << "the start never came";
    }
    if (!c.goes_on) {
      std::this_thread::sleep_for(400ms);  // the save at quit
      first.reset();                       // the process ends: lock and socket go
      std::lock_guard lock(mutex);
      unanswered.clear();
    }
    EXPECT_EQ(exit_code_of(probe), c.probe_exit);
  }
}

TEST(InstanceGuard, LockIsPerNameAndFreedWithItsHolder) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  {
    InstanceGuard first(dir.path(), "app.tavrin.one");
    ASSERT_EQ(first.start({{"x"}, "/"}, [](SecondStart, HandOverReply reply) { reply.accept(); }),
              InstanceGuard::Outcome::first);
    // Another identifier is another application.
    EXPECT_EQ(run_probe({folder, "app.tavrin.two"}, dir.path()), 3);
  }
  // The holder is gone, with a stale socket file or not: the next start is the first.
  EXPECT_EQ(run_probe({folder, "app.tavrin.one"}, dir.path()), 3);
}

// Without $XDG_RUNTIME_DIR the folder is a name under the shared temporary
// folder that anybody can make first: only a folder of the user alone is used,
// else the user's cache folder.
TEST(InstanceGuard, FolderIsTheUsersAlone) {
  namespace fs = std::filesystem;
  const std::string stem = "app.tavrin.test";
  struct Case {
    const char* name;
    std::function<bool(const fs::path& shared)> prepare;  // false: cannot be made here
    bool shared_used;
    const char* refusal;  // in the line on standard error
  } cases[] = {
      {"nothing there yet", [](const fs::path&) { return true; }, true, nullptr},
      {"own private folder", [](const fs::path& p) { return fs::create_directory(p) && ::chmod(p.c_str(), 0700) == 0; },
       true, nullptr},
      {"own folder others may read", [](const fs::path& p) { return fs::create_directory(p) && ::chmod(p.c_str(), 0755) == 0; }, true,
       nullptr},
      {"own folder others may write", [](const fs::path& p) { return fs::create_directory(p) && ::chmod(p.c_str(), 0777) == 0; },
       false, "is writable by others (mode 777)"},
      {"own folder its group may write", [](const fs::path& p) { return fs::create_directory(p) && ::chmod(p.c_str(), 0770) == 0; },
       false, "is writable by others (mode 770)"},
      {"link to a private folder",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "elsewhere");
         fs::permissions(p.parent_path() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
         return true;
       },
       false, "is a link"},
      {"a file", [](const fs::path& p) { return static_cast<bool>(std::ofstream(p) << "x"); }, false, "is not a folder"},
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
         return ::chown(p.c_str(), 65534, 65534) == 0;  // needs root
       },
       false, "belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "tmp");
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    test::ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
    test::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    const fs::path shared = dir / "tmp" / (stem + "-" + std::to_string(::getuid()));
    if (!c.prepare(shared)) continue;

    ::testing::internal::CaptureStderr();
    const auto folder = instance_guard_folder(stem);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(folder.has_value()) << folder.error();
    const fs::path expected = c.shared_used ? shared : dir / "cache" / stem;
    EXPECT_EQ(*folder, expected);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(expected)));
    struct stat info{};
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_mode & 022, 0u);
    if (c.refusal) {
      EXPECT_EQ(err, "Instance lock folder refused: " + shared.string() + " " + c.refusal + "; using " +
                         expected.string() + "\n");
    } else {
      EXPECT_EQ(err, "");
    }
    // A second start of the same user comes to the same folder.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(instance_guard_folder(stem), folder);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
  }
}

TEST(InstanceGuard, FolderIsTheRuntimeFolderWhenSetOrAnErrorWhenNothingPrivateCanBeHad) {
  test::TempDir dir;
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_EQ(instance_guard_folder("app.tavrin.test"), dir.path());
  }
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directory(dir / "tmp" / ("app.tavrin.test-" + std::to_string(::getuid())));
  ::chmod((dir / "tmp" / ("app.tavrin.test-" + std::to_string(::getuid()))).c_str(), 0777);
  std::ofstream(dir / "cache") << "a file where the cache folder would be";
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  const auto folder = instance_guard_folder("app.tavrin.test");
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find("is writable by others"), std::string::npos) << folder.error();
  EXPECT_NE(folder.error().find((dir / "cache" / "app.tavrin.test").string() + ": Not a directory"), std::string::npos)
      << folder.error();
}

}  // namespace
}  // namespace tavrin

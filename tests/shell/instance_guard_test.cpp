#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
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
#include <csignal>

#include "platform/shell/instance_guard.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

extern char** environ;

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Starts the probe as a real process in cwd, its standard output to `out`
// when given; answers its pid (-1: not started).
pid_t spawn_probe(const std::vector<std::string>& args, const std::filesystem::path& cwd, int out = -1) {
  std::vector<std::string> all{TAVRIN_GUARD_PROBE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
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

// Starts the probe as an instance that stays, and answers its pid once it says
// it listens with its listener thread made (-1: it never did; it is reaped).
// The socket file tells less: it is there from bind(), before listen().
pid_t spawn_listening_instance(const std::string& folder, const std::string& stem, const std::filesystem::path& cwd) {
  const test::ScopedEnv hold("TAVRIN_GUARD_HOLD", "1");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn_probe({folder, stem}, cwd, out[1]);
  close(out[1]);
  // A probe that ends instead closes the pipe: the read ends either way.
  std::string said;
  char c;
  while (said.size() < 64 && read(out[0], &c, 1) == 1 && c != '\n') said += c;
  close(out[0]);
  if (pid > 0 && said != "listening") {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// A probe the test started and has not reaped yet. However the test ends (an
// ASSERT that returns early among the ways), the probe is killed and reaped:
// SIGKILL ends a stopped process too, so that none is left stopped or waiting
// with CTest's output pipe open. Declared after the test's TempDir, it goes
// before the folder does.
class Probe {
 public:
  explicit Probe(pid_t pid) : pid_(pid) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Stops it, and answers once all its threads have stopped: kill() returns
  // before that, and a thread that runs on meanwhile may still take a start over.
  bool stop() {
    if (pid_ <= 0 || reaped_ || ::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    status_ = status;
    reaped_ = true;
    return false;
  }
  // Whether it has ended (it is then reaped); does not wait.
  bool ended() {
    if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  // Its exit code once it has ended within the time; -1 when it ended otherwise
  // or is still running (and then killed with the object).
  int exit_code(std::chrono::milliseconds timeout = 60s) {
    if (pid_ <= 0) return -1;
    test::eventually([&] { return ended(); }, timeout);
    return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs the action when the scope is left, however it is left.
template <class Action>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;
  ~AtScopeEnd() { action_(); }

 private:
  Action action_;
};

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
    return changed.wait_for(lock, 60s, [&] { return starts.size() >= count; });
  }
};

TEST(InstanceGuard, SecondProcessHandsItsArgumentsAndFolderToTheFirstAndExitsZero) {
  test::TempDir dir;
  const auto work = dir / "work folder";
  std::filesystem::create_directories(work);
  Received received;
  InstanceGuard first(dir.path(), "app.tavrin.test");
  ASSERT_EQ(first.start({{"first"}, "/"},
                        [&](SecondStart s) {
                          received.add(std::move(s));
                          return true;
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

  Probe probe(spawn_probe({dir.path().string(), "app.tavrin.ending", "--autostart"}, dir.path()));
  ASSERT_GT(probe.pid(), 0);
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the second start never came";
  const int peer = accept(listener, nullptr, nullptr);
  char buffer[256];
  while (read(peer, buffer, sizeof buffer) > 0) {
  }
  close(lock);  // the instance ends: its lock is free
  close(peer);  // and the hand-over is never answered
  close(listener);

  EXPECT_EQ(probe.exit_code(), 3);
}

// A start that comes while the instance quits (its last save taking a while)
// must not be lost: an instance on its way out leaves it unanswered, and the
// start becomes the instance once it is gone. Whether the callback leaves it,
// or the instance has begun to end before it came, comes to the same.
TEST(InstanceGuard, ALaterStartEndsOnlyWhenTheInstanceTakesItOver) {
  enum class Instance { goes_on, leaves_it, is_ending };
  struct Case {
    const char* name;
    Instance instance;
    int probe_exit;  // 0: handed over, 3: became the instance
  } cases[] = {
      {"running instance", Instance::goes_on, 0},
      {"instance that leaves the start", Instance::leaves_it, 3},
      {"instance that has begun to end", Instance::is_ending, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::mutex mutex;
    std::condition_variable arrived;
    int starts = 0;
    auto first = std::make_unique<InstanceGuard>(dir.path(), "app.tavrin.quit");
    ASSERT_EQ(first->start({{"first"}, "/"},
                           [&](SecondStart) {
                             std::lock_guard lock(mutex);
                             ++starts;
                             arrived.notify_all();
                             return c.instance == Instance::goes_on;
                           }),
              InstanceGuard::Outcome::first);
    if (c.instance == Instance::is_ending) first->refuse_later_starts();

    Probe probe(spawn_probe({dir.path().string(), "app.tavrin.quit"}, dir.path()));
    ASSERT_GT(probe.pid(), 0);
    if (c.instance == Instance::is_ending) {
      // Its hand-over is tried and left, again and again, while the instance lives.
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(probe.ended()) << "the start ended while the instance was ending";
    } else {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(arrived.wait_for(lock, 60s, [&] { return starts > 0; })) << "the start never came";
    }
    if (c.instance != Instance::goes_on) first.reset();  // the process ends: lock and socket go
    EXPECT_EQ(probe.exit_code(), c.probe_exit);
    std::lock_guard lock(mutex);
    if (c.instance == Instance::is_ending) {
      EXPECT_EQ(starts, 0);
    }
  }
}

// An instance that cannot answer at once (stopped, or too busy to run) still
// takes the start once it runs: the start waits for its answer however long
// that takes, and ends with 0. An instance that is killed instead leaves the
// start to become the instance, however long it waited.
TEST(InstanceGuard, ALaterStartWaitsForAnInstanceThatAnswersLateOrBecomesItWhenItIsGone) {
  struct Case {
    const char* name;
    int then;        // the signal the stopped instance gets
    int probe_exit;  // 0: handed over, 3: became the instance
  } cases[] = {
      {"the instance runs again", SIGCONT, 0},
      {"the instance is killed", SIGKILL, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string folder = dir.path().string();
    Probe instance(spawn_listening_instance(folder, "app.tavrin.late", dir.path()));
    ASSERT_GT(instance.pid(), 0) << "the instance never listened";
    ASSERT_TRUE(instance.stop());

    // Tries to reach the instance for a second only: it is reached, and waits
    // three times as long.
    test::ScopedEnv patience("TAVRIN_GUARD_PATIENCE_MS", "1000");
    Probe later(spawn_probe({folder, "app.tavrin.late", "again"}, dir.path()));
    ASSERT_GT(later.pid(), 0);
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(later.ended()) << "the start gave up on a stopped instance";

    ASSERT_EQ(kill(instance.pid(), c.then), 0);
    EXPECT_EQ(later.exit_code(), c.probe_exit);
    // Both probes, the instance still holding, are killed and reaped here.
  }
}

// The session may end while a start waits for the instance (stopped, or on
// its way out): the start then ends at once, neither handed over nor the
// instance.
TEST(InstanceGuard, AStartThatWaitsEndsWhenItsStopDescriptorIsReadable) {
  enum class Instance { stopped, ending };
  for (const Instance kind : {Instance::stopped, Instance::ending}) {
    SCOPED_TRACE(kind == Instance::stopped ? "a stopped instance" : "an instance on its way out");
    test::TempDir dir;
    std::unique_ptr<InstanceGuard> ending;
    std::optional<Probe> instance;
    if (kind == Instance::stopped) {
      instance.emplace(spawn_listening_instance(dir.path().string(), "app.tavrin.stop", dir.path()));
      ASSERT_GT(instance->pid(), 0) << "the instance never listened";
      ASSERT_TRUE(instance->stop());
    } else {
      ending = std::make_unique<InstanceGuard>(dir.path(), "app.tavrin.stop");
      ASSERT_EQ(ending->start({{"ending"}, "/"}, [](SecondStart) { return true; }), InstanceGuard::Outcome::first);
      ending->refuse_later_starts();
    }

    int stop[2] = {-1, -1};
    const AtScopeEnd close_stop([&] {
      for (const int fd : stop)
        if (fd >= 0) close(fd);
    });
    ASSERT_EQ(pipe(stop), 0);
    std::promise<std::expected<InstanceGuard::Outcome, std::string>> outcome;
    auto result = outcome.get_future();
    std::thread waiting([&] {
      InstanceGuard later(dir.path(), "app.tavrin.stop", 60s);
      outcome.set_value(later.start({{"later"}, "/"}, [](SecondStart) { return true; }, stop[0]));
    });
    // However the test ends, the start is stopped (once more does no harm)
    // and joined before the pipe, the probe and the folder go.
    const AtScopeEnd join_waiting([&] {
      [[maybe_unused]] const auto written = write(stop[1], "x", 1);
      waiting.join();
    });
    EXPECT_EQ(result.wait_for(1s), std::future_status::timeout) << "the start did not wait";
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), InstanceGuard::Outcome::stopped);
    // The thread is joined, the pipe closed and the stopped probe killed and reaped as the scope ends.
  }
}

// An instance removes its lock file and socket as it ends. A start that had
// the removed file open, and then gets its lock, must not become a second
// instance beside one that has since locked the new file.
TEST(InstanceGuard, TheLockFileGoesWithItsHolderAndOnlyTheCurrentOneCounts) {
  test::TempDir dir;
  std::atomic<int> left{0};
  auto ending = std::make_unique<InstanceGuard>(dir.path(), "app.tavrin.files");
  ASSERT_EQ(ending->start({{"ending"}, "/"}, [&](SecondStart) { return ++left, false; }), InstanceGuard::Outcome::first);
  const auto lock_path = ending->lock_path();
  const auto socket_path = ending->socket_path();

  // A start that keeps trying while the instance leaves it: it has the lock file open.
  std::expected<InstanceGuard::Outcome, std::string> waiting_outcome;
  InstanceGuard waiting(dir.path(), "app.tavrin.files");
  std::thread waiting_start([&] {
    waiting_outcome = waiting.start({{"waiting"}, "/"}, [](SecondStart) { return true; });
  });
  ASSERT_TRUE(test::eventually([&] { return left > 0; }, 60s));
  ending.reset();
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  EXPECT_FALSE(std::filesystem::exists(socket_path));

  // Another start comes at once.
  InstanceGuard other(dir.path(), "app.tavrin.files");
  const auto other_outcome = other.start({{"other"}, "/"}, [](SecondStart) { return true; });
  waiting_start.join();
  ASSERT_TRUE(other_outcome.has_value()) << other_outcome.error();
  ASSERT_TRUE(waiting_outcome.has_value()) << waiting_outcome.error();
  // Exactly one of them is the instance.
  EXPECT_NE(*other_outcome, *waiting_outcome);
}

TEST(InstanceGuard, LockIsPerNameAndFreedWithItsHolder) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  {
    InstanceGuard first(dir.path(), "app.tavrin.one");
    ASSERT_EQ(first.start({{"x"}, "/"}, [](SecondStart) { return true; }),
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

// A socket path has room for 107 bytes. A folder whose socket would not fit is
// passed over for the next; when none fits, there is no guard to be had, which
// the program survives (it runs without one).
TEST(InstanceGuard, FolderWhoseSocketPathIsTooLongIsPassedOver) {
  namespace fs = std::filesystem;
  const std::string stem = "app.tavrin.test";
  test::TempDir dir;
  const fs::path deep = dir / std::string(120, 'd');
  fs::create_directories(deep / "tmp");
  fs::create_directories(dir / "tmp");
  test::ScopedEnv cache("XDG_CACHE_HOME", (deep / "cache").c_str());
  {
    // A runtime folder too deep: the private folder under the temporary folder.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", deep.c_str());
    test::ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
    const auto folder = instance_guard_folder(stem);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, dir / "tmp" / (stem + "-" + std::to_string(::getuid())));
    InstanceGuard guard(*folder, stem);
    EXPECT_EQ(guard.start({{"x"}, "/"}, [](SecondStart) { return true; }), InstanceGuard::Outcome::first);
  }
  // Every folder too deep, the cache folder in the home too.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv tmp("TMPDIR", (deep / "tmp").c_str());
  const auto folder = instance_guard_folder(stem);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find((deep / "cache" / stem / (stem + ".sock")).string() + ": path too long for a socket"),
            std::string::npos)
      << folder.error();
  EXPECT_FALSE(fs::exists(deep / "cache"));
}

}  // namespace
}  // namespace tavrin

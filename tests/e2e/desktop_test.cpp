// The program as a user meets it: built against a local download server,
// started in a headless desktop (X server, session bus, tray host,
// notification daemon) with a sandbox home that holds a Wine prefix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/sha256.hpp"
#include "self_update/helpers.hpp"
#include "support/ea_server.hpp"
#include "support/https_server.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;

// Output of a shell command.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

using test::eventually;

// The window "main" is mapped on the screen: a visible top-level window titled Tavrin of 560 x 620.
bool main_window_visible() {
  std::istringstream ids(shell("xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    if (shell("xdotool getwindowgeometry " + id).find("Geometry: 560x620") != std::string::npos) return true;
  }
  return false;
}

// A sandbox home with a Wine prefix holding two terminal data folders and one folder that is none.
class Sandbox {
 public:
  Sandbox() {
    for (auto* p : {&home_, &config_, &runtime_, &tmp_}) fs::create_directories(*p);
    ::chmod(runtime_.c_str(), 0700);
    for (const char* name : {"D0E8209F77C8CF37AD8BF550E51FF075", "2E1F9C0A4B7D3E5F6A8B9C0D1E2F3A4B"}) {
      fs::create_directories(terminal_root() / name / "MQL5");
      terminals_.push_back(terminal_root() / name);
    }
    fs::create_directories(terminal_root() / "Common" / "MQL5");
  }
  fs::path terminal_root() const {
    return home_ / ".wine" / "drive_c" / "users" / "trader" / "AppData" / "Roaming" / "MetaQuotes" / "Terminal";
  }
  const std::vector<fs::path>& terminals() const { return terminals_; }
  fs::path ex5(const fs::path& terminal) const { return terminal / "MQL5" / "Experts" / "Tavrin.ex5"; }
  fs::path store() const { return config_ / "app.tavrin.manager" / "store.json"; }
  fs::path autostart_entry() const { return config_ / "autostart" / "Tavrin.desktop"; }
  const fs::path& tmp() const { return tmp_; }
  const fs::path& runtime() const { return runtime_; }
  const fs::path& home() const { return home_; }
  // Off: the program runs as in a log-on that sets no XDG_RUNTIME_DIR.
  bool with_runtime_folder = true;
  std::vector<std::string> extra_environment;
  const fs::path& root() const { return dir_.path(); }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const char* keep : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "NO_AT_BRIDGE", "GDK_BACKEND", "XAUTHORITY"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    env.push_back("HOME=" + home_.string());
    env.push_back("USER=trader");
    env.push_back("LANG=C.UTF-8");
    env.push_back("XDG_CONFIG_HOME=" + config_.string());
    if (with_runtime_folder) env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    env.push_back("TMPDIR=" + tmp_.string());
    env.push_back("SSL_CERT_FILE=" + test::test_ca().ca_file.string());
    env.insert(env.end(), extra_environment.begin(), extra_environment.end());
    return env;
  }

 private:
  test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path config_ = dir_ / "home" / ".config";
  fs::path runtime_ = dir_ / "runtime";
  fs::path tmp_ = dir_ / "tmp";
  std::vector<fs::path> terminals_;
};

// One run of the program, with its standard output and error in files.
class Program {
 public:
  Program(const Sandbox& sandbox, std::vector<std::string> args, std::string name)
      : out_(sandbox.root() / (name + ".out")), err_(sandbox.root() / (name + ".err")) {
    std::vector<std::string> argv{TAVRIN_E2E_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = sandbox.environment();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "r", stdin);
      std::freopen(out_.c_str(), "w", stdout);
      std::freopen(err_.c_str(), "w", stderr);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : env) e.push_back(s.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      std::_Exit(127);
    }
  }
  ~Program() {
    if (!exit_code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, once the process has ended within the time.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    eventually([&] {
      if (exit_code_) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_.has_value();
    }, timeout);
    return exit_code_;
  }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

void screenshot(const std::string& name) {
  fs::create_directories(TAVRIN_E2E_SCREENSHOTS);
  shell(std::string("import -window root ") + TAVRIN_E2E_SCREENSHOTS + "/" + name + ".png");
}

// Opens the tray menu with a click on the icon and chooses its second item.
void choose_quit_in_tray() {
  std::string id = shell("xdotool search --onlyvisible --class '^app.tavrin.manager' 2>/dev/null | head -n1");
  ASSERT_FALSE(id.empty()) << "no tray icon";
  id.erase(id.find_last_not_of('\n') + 1);
  shell("xdotool mousemove --window " + id + " 12 12 click 1");
  std::this_thread::sleep_for(800ms);
  shell("xdotool key Down Down Return");
}

// A StatusNotifierItem watcher on the test's session bus while the object lives;
// with it, the program's tray icon is an item registered there.
class TrayWatcher {
 public:
  explicit TrayWatcher(const fs::path& folder) : log_(folder / "watcher.log") {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(log_.c_str(), "w", stdout);
      ::execl(TAVRIN_E2E_WATCHER, TAVRIN_E2E_WATCHER, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ready_ = eventually([&] { return count("ready") == 1; }, 10s);
  }
  ~TrayWatcher() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  int registered() const { return count("registered "); }
  std::string log() const { return read_text(log_); }
  int unregistered() const { return count("unregistered "); }

 private:
  int count(const std::string& prefix) const {
    return static_cast<int>(lines_starting_with(read_text(log_), prefix).size());
  }
  fs::path log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The download server at the address the program was built with.
class DownloadServer : public test::EaServer {
 public:
  DownloadServer() : EaServer(TAVRIN_E2E_PORT) {}
  void set(const std::string& path, int status, std::string body = {}) {
    EaServer::set(path, {status, std::move(body), "application/octet-stream"});
  }
  void publish_ea(const std::string& version, const std::string& content) {
    publish(version, content, "/downloads/ex5/Tavrin.ex5");
  }
};

class Desktop : public ::testing::Test {
 protected:
  DownloadServer server;
  Sandbox sandbox;
};

TEST_F(Desktop, StartAtLogOnInstallsEverywhereThenASecondStartShowsTheWindowAndQuitSaves) {
  server.publish_ea("1.4.0", "EX5 of 1.4.0");
  server.set("/downloads/installer/latest.json", 204);

  Program first(sandbox, {"--autostart"}, "first");
  ASSERT_TRUE(eventually([&] {
    return fs::exists(sandbox.store()) && read_text(sandbox.store()).find("ex5_version") != std::string::npos;
  })) << first.err();
  for (const auto& t : sandbox.terminals()) EXPECT_EQ(read_text(sandbox.ex5(t)), "EX5 of 1.4.0") << t;
  EXPECT_FALSE(fs::exists(sandbox.terminal_root() / "Common" / "MQL5" / "Experts"));
  EXPECT_NE(first.out().find("Update found: 1.4.0 > 0.0.0\n"), std::string::npos) << first.out();

  std::string store = read_text(sandbox.store());
  auto stored = nlohmann::json::parse(store);
  EXPECT_EQ(stored["ex5_version"], "1.4.0");
  EXPECT_EQ(stored["autostart_initialized"], true);
  EXPECT_TRUE(store.starts_with("{\n  \"")) << store;
  EXPECT_TRUE(store.ends_with("\n}")) << store;
  std::string entry = read_text(sandbox.autostart_entry());
  EXPECT_NE(entry.find(std::string("Exec=\"") + TAVRIN_E2E_PROGRAM + "\" --autostart"), std::string::npos) << entry;

  // Started at log-on: the window stays hidden.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(main_window_visible());

  Program second(sandbox, {}, "second");
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  ASSERT_TRUE(eventually(main_window_visible, 10s));
  std::this_thread::sleep_for(2s);  // the page's scan and first render
  screenshot("found");

  // The page's Install button writes into the folders of its scan again.
  for (const auto& t : sandbox.terminals()) fs::remove(sandbox.ex5(t));
  std::string window = shell("xdotool search --onlyvisible --name '^Tavrin$' | head -n1");
  window.erase(window.find_last_not_of('\n') + 1);
  shell("xdotool mousemove --window " + window + " 56 285 click 1");
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : sandbox.terminals())
      if (!fs::exists(sandbox.ex5(t))) return false;
    return true;
  }, 20s));
  std::this_thread::sleep_for(1s);
  screenshot("installed");

  choose_quit_in_tray();
  EXPECT_EQ(first.wait(10s), 0) << first.err();
  EXPECT_EQ(nlohmann::json::parse(read_text(sandbox.store()))["ex5_version"], "1.4.0");
}

TEST_F(Desktop, ANewerReleaseAtStartIsInstalledWithoutAskingAndEndsTheProgram) {
  server.publish_ea("1.4.0", "EX5");
  fs::path received = sandbox.root() / "installer-args";
  std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + received.string() + "'\n";
  auto package = test::make_zip({{"Tavrin-setup.exe", installer}});
  fs::path package_file = sandbox.root() / "release.zip";
  test::write_bytes(package_file, package);
  ASSERT_EQ(test::run_program({"minisign", "-S", "-s", TAVRIN_E2E_KEY, "-m", package_file.string()}), 0);
  std::string signature = test::wrap(read_text(package_file.string() + ".minisig"));
  server.set("/downloads/installer/release.zip", 200, std::string(package.begin(), package.end()));
  server.set("/downloads/installer/latest.json", 200,
             nlohmann::json{{"version", "1.3.0"},
                            {"notes", "Faster scans"},
                            {"pub_date", "2026-12-01T10:00:00Z"},
                            {"url", server.origin() + "/downloads/installer/release.zip"},
                            {"signature", signature}}
                 .dump());

  Program program(sandbox, {"--autostart"}, "update");
  EXPECT_EQ(program.wait(30s), 0) << program.err();
  ASSERT_TRUE(eventually([&] { return fs::exists(received); }, 10s));
  EXPECT_EQ(read_text(received), "/P /R /UPDATE /ARGS --autostart\n");
  // The program ended before its start-up Expert Advisor update.
  EXPECT_EQ(server.hits("/downloads/ex5/meta.json"), 0);
  for (const auto& t : sandbox.terminals()) EXPECT_FALSE(fs::exists(sandbox.ex5(t)));
}

TEST_F(Desktop, AManifestThatCannotBeFetchedIsOneLineAndTheEaUpdateStillRuns) {
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/latest.json", 500, "down for maintenance");

  Program program(sandbox, {"--autostart"}, "unreachable");
  ASSERT_TRUE(eventually([&] { return fs::exists(sandbox.ex5(sandbox.terminals()[1])); })) << program.err();
  auto lines = lines_starting_with(program.err(), "App update check failed: ");
  ASSERT_EQ(lines.size(), 1u) << program.err();
  EXPECT_EQ(lines[0], "App update check failed: Could not fetch a valid release JSON from the remote");
  EXPECT_TRUE(lines_starting_with(program.err(), "EA update check failed: ").empty()) << program.err();
}

// A tray host already on the session bus when the program starts: every start
// registers its item, and the icon's file in the runtime folder is the same one
// each time.
TEST_F(Desktop, EveryStartRegistersItsTrayItemWithTheWatcherAndReusesOneIconFile) {
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/latest.json", 204);
  TrayWatcher watcher(sandbox.root());
  ASSERT_TRUE(watcher.ready());
  constexpr int kStarts = 3;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE(start);
    {
      Program program(sandbox, {"--autostart"}, "tray-" + std::to_string(start));
      EXPECT_TRUE(eventually([&] { return watcher.registered() == start; }, 20s)) << program.err();
      EXPECT_EQ(program.err().find("CRITICAL"), std::string::npos) << program.err();
    }  // killed: nothing of the program's own clean-up runs
    ASSERT_TRUE(eventually([&] { return watcher.unregistered() == start; }, 10s));
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(sandbox.runtime() / "app.tavrin.manager"))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"tray-0.png"});
}

// An indicator that meets the tray host before it has its own bus connection
// gives up on the host (as it does now and then on a busy machine; here its
// connection is made to come late). The tray makes it anew and the item is
// registered all the same.
TEST_F(Desktop, ATrayIndicatorThatMissedTheHostIsMadeAnew) {
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/latest.json", 204);
  TrayWatcher watcher(sandbox.root());
  ASSERT_TRUE(watcher.ready());
  sandbox.extra_environment.push_back(std::string("LD_PRELOAD=") + TAVRIN_E2E_LATE_BUS);
  Program program(sandbox, {"--autostart"}, "late-bus");
  EXPECT_TRUE(eventually([&] { return watcher.registered() == 1; }, 20s)) << program.err();
  EXPECT_NE(program.err().find("g_dbus_proxy_new: assertion"), std::string::npos) << program.err();
  EXPECT_NE(watcher.log().find("/org/ayatana/NotificationItem/app_tavrin_manager_0_1\n"), std::string::npos)
      << watcher.log();
}

// Without XDG_RUNTIME_DIR the lock's folder is a name under the shared
// temporary folder. One made there first by another user neither stops the
// program nor splits it in two: both starts go to the user's cache folder.
TEST_F(Desktop, ALockFolderOfAnotherUserIsRefusedAndTheSecondStartStillFindsTheFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/latest.json", 204);
  sandbox.with_runtime_folder = false;
  const fs::path taken = sandbox.tmp() / ("app.tavrin.manager-" + std::to_string(::getuid()));
  fs::create_directory(taken);
  ::chmod(taken.c_str(), 0777);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);

  Program first(sandbox, {"--autostart"}, "first");
  const fs::path own = sandbox.home() / ".cache" / "app.tavrin.manager";
  ASSERT_TRUE(eventually([&] { return fs::exists(own / "app.tavrin.manager.sock"); })) << first.err();
  EXPECT_NE(first.err().find("Instance lock folder refused: " + taken.string() + " belongs to another user (uid 65534); using " +
                             own.string() + "\n"),
            std::string::npos)
      << first.err();
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(taken));

  Program second(sandbox, {}, "second");
  EXPECT_EQ(second.wait(15s), 0) << second.err();
  EXPECT_TRUE(eventually(main_window_visible, 10s)) << first.err();
  EXPECT_FALSE(first.wait(0ms).has_value()) << first.err();
}

}  // namespace
}  // namespace tavrin

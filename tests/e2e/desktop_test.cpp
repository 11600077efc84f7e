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
#include <regex>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/sha256.hpp"
#include "self_update/helpers.hpp"
#include "support/ea_server.hpp"
#include "support/https_server.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

// Last: its macros would stand in for names above.
#include <X11/Xlib.h>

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
  // The Expert Advisor version the store holds; none before the first install.
  std::optional<std::string> stored_ex5_version() const {
    const auto stored = nlohmann::json::parse(read_text(store()), nullptr, false);
    if (!stored.is_object() || !stored.contains("ex5_version") || !stored["ex5_version"].is_string()) return std::nullopt;
    return stored["ex5_version"].get<std::string>();
  }
  const fs::path& tmp() const { return tmp_; }
  const fs::path& runtime() const { return runtime_; }
  const fs::path& home() const { return home_; }
  // Off: the program runs as in a log-on that sets no XDG_RUNTIME_DIR.
  bool with_runtime_folder = true;
  // The program's PATH in place of the test's.
  std::optional<std::string> path;
  std::vector<std::string> extra_environment;
  const fs::path& root() const { return dir_.path(); }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const char* keep : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "NO_AT_BRIDGE", "GDK_BACKEND", "XAUTHORITY"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    if (path) {
      std::erase_if(env, [](const std::string& e) { return e.starts_with("PATH="); });
      env.push_back("PATH=" + *path);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("USER=trader");
    env.push_back("LANG=C.UTF-8");
    env.push_back("XDG_CONFIG_HOME=" + config_.string());
    if (with_runtime_folder) env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    env.push_back("TMPDIR=" + tmp_.string());
    env.push_back("SSL_CERT_FILE=" + test::test_ca().ca_file.string());
    // A variable given again replaces the sandbox's own.
    for (const auto& extra : extra_environment) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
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
  // ignored: signals the program is started with ignored, as nohup does.
  Program(const Sandbox& sandbox, std::vector<std::string> args, std::string name, std::vector<int> ignored = {})
      : out_(sandbox.root() / (name + ".out")), err_(sandbox.root() / (name + ".err")) {
    std::vector<std::string> argv{TAVRIN_E2E_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = sandbox.environment();
    std::fflush(nullptr);  // nothing buffered here is written again by the child
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "r", stdin);
      std::freopen(out_.c_str(), "w", stdout);
      std::freopen(err_.c_str(), "w", stderr);
      // As from a terminal, whatever the test itself was started with.
      for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
      for (const int signal : ignored) ::signal(signal, SIG_IGN);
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
  pid_t pid() const { return pid_; }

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
  shell("import -window root " + test::shell_quote(std::string(TAVRIN_E2E_SCREENSHOTS) + "/" + name + ".png"));
}

// Whether the process has ended (a zombie nobody reaps yet counts as ended).
bool process_ended(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The processes the program started (WebKit's among them).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::istringstream in(read_text(task.path() / "children"));
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

// Every running program of this sandbox: also those a detached process started
// again, which are no children of the test.
std::vector<pid_t> programs_of(const Sandbox& sandbox) {
  std::vector<pid_t> found;
  const std::string home = "HOME=" + sandbox.home().string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) != fs::path(TAVRIN_E2E_PROGRAM)) continue;
    const std::string environment = read_text(entry.path() / "environ");
    std::istringstream variables(environment);
    for (std::string variable; std::getline(variables, variable, '\0');) {
      if (variable == home && !process_ended(std::stoi(name))) found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Ends every program of the sandbox with the signal and waits until they are gone.
bool end_programs(const Sandbox& sandbox, int signal = SIGKILL) {
  for (pid_t pid : programs_of(sandbox)) ::kill(pid, signal);
  return eventually([&] { return programs_of(sandbox).empty(); }, 60s);
}

// Visible windows of the program (its main window, its tray menu).
std::size_t visible_program_windows() {
  std::istringstream ids(shell("xdotool search --onlyvisible --class '^app.tavrin.manager$' 2>/dev/null"));
  std::size_t count = 0;
  for (std::string id; ids >> id;) ++count;
  return count;
}

// Whether the pointer is over the window: the window is one of those under
// it, from the root down (only mapped windows are), so a click there reaches it.
bool pointer_over(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  ::Window current = DefaultRootWindow(display), root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  bool over = false;
  while (XQueryPointer(display, current, &root, &child, &root_x, &root_y, &x, &y, &mask) && child != 0) {
    if (child == window) over = true;
    current = child;
  }
  XCloseDisplay(display);
  return over;
}

// Clicks at x, y in the window once the pointer is over it. Only the move is
// made again (the window may not be mapped yet, a busy desktop may lose a
// move); the click is made once, when it cannot miss the window.
bool click_in(std::string window, int x, int y) {
  window.erase(window.find_last_not_of('\n') + 1);
  const unsigned long id = std::stoul(window);
  const bool over = eventually([&] {
    shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y));
    return pointer_over(id);
  }, 60s);
  if (over) shell("xdotool click 1");
  return over;
}

// Opens the tray menu with one click on the icon and chooses its second item.
// The exit code, once the program has ended.
template <class Program>
std::optional<int> quit_from_tray(Program& program) {
  std::string id;
  if (!eventually([&] {
        id = shell("xdotool search --onlyvisible --class '^app.tavrin.manager-0$' 2>/dev/null | head -n1");
        return !id.empty();
      }, 60s)) {
    ADD_FAILURE() << "no tray icon";
    return std::nullopt;
  }
  const std::size_t before = visible_program_windows();
  if (!click_in(id, 12, 12)) {
    ADD_FAILURE() << "the pointer never got onto the tray icon";
    return std::nullopt;
  }
  if (!eventually([&] { return visible_program_windows() > before; }, 60s)) {
    ADD_FAILURE() << "a click on the tray icon opened no menu";
    return std::nullopt;
  }
  shell("xdotool key Down Down Return");
  return program.wait(60s);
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
    ready_ = eventually([&] { return count("ready") == 1; }, 60s);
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

// dbus-monitor on the test's session bus while the object lives, recording
// the Notify calls that reach the notification daemon.
class NotifyMonitor {
 public:
  explicit NotifyMonitor(const fs::path& folder) : log_(folder / "notify.log") {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(log_.c_str(), "w", stdout);
      ::execlp("dbus-monitor", "dbus-monitor", "--session",
               "type='method_call',interface='org.freedesktop.Notifications',member='Notify'", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    // A monitor gives up its own name once it is in place.
    ready_ = eventually([&] { return log().find("member=NameLost") != std::string::npos; }, 60s);
  }
  ~NotifyMonitor() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string log() const { return read_text(log_); }
  // A whole Notify call: its last argument, the expiry, is written.
  bool notify_seen() const {
    const std::string text = log();
    const auto call = text.find("member=Notify");
    return call != std::string::npos && text.find("int32 -1", call) != std::string::npos;
  }

 private:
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
  NotifyMonitor notifications(sandbox.root());
  ASSERT_TRUE(notifications.ready());

  sandbox.extra_environment.push_back("TAVRIN_PAGE_CONSOLE=1");  // the page says when it has drawn
  Program first(sandbox, {"--autostart"}, "first");
  ASSERT_TRUE(eventually([&] { return sandbox.stored_ex5_version().has_value(); }, 60s)) << first.err();
  // The notification names the desktop entry and carries the program's own
  // 32 x 32 icon as its image, whether the icon is installed or not. No icon
  // name: the daemons put one before the image, and one the theme lacks shows
  // as nothing or as a broken image.
  ASSERT_TRUE(eventually([&] { return notifications.notify_seen(); }, 60s)) << notifications.log();
  const std::string notified = notifications.log();
  EXPECT_TRUE(std::regex_search(notified, std::regex(R"(member=Notify\s+string "Tavrin"\s+uint32 0\s+string ""\s+)"
                                                     R"(string "Tavrin EA Updated"\s+string "Updated to version 1\.4\.0")")))
      << notified;
  EXPECT_TRUE(std::regex_search(notified, std::regex(R"(string "desktop-entry"\s+variant\s+string "app\.tavrin\.manager")")))
      << notified;
  EXPECT_TRUE(std::regex_search(notified, std::regex(R"(string "image-data"\s+variant\s+struct \{\s+int32 32\s+int32 32\s+)"
                                                     R"(int32 128\s+boolean true\s+int32 8\s+int32 4\s+array of bytes \[)")))
      << notified;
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
  // A quoted argument of a desktop entry: " ` $ \ take a backslash, then the
  // value's own escaping doubles every backslash.
  std::string argument, quoted;
  for (char c : std::string(TAVRIN_E2E_PROGRAM)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    argument += c;
  }
  for (char c : argument) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(entry.find("Exec=\"" + quoted + "\" --autostart"), std::string::npos) << entry;

  // Started at log-on: the window stays hidden.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(main_window_visible());

  Program second(sandbox, {}, "second");
  EXPECT_EQ(second.wait(60s), 0) << second.err();
  ASSERT_TRUE(eventually(main_window_visible, 60s));
  std::this_thread::sleep_for(2s);  // the page's scan and first render, for the picture
  screenshot("found");
  // The window belongs to the desktop entry; WebKit's folders keep the program's name.
  std::string shown = shell("xdotool search --onlyvisible --name '^Tavrin$' | head -n1");
  shown.erase(shown.find_last_not_of('\n') + 1);
  EXPECT_EQ(shell("xprop -id " + shown + " WM_CLASS"), "WM_CLASS(STRING) = \"app.tavrin.manager\", \"app.tavrin.manager\"\n");
  const std::string program_name = fs::path(TAVRIN_E2E_PROGRAM).filename().string();
  EXPECT_TRUE(fs::is_directory(sandbox.home() / ".local" / "share" / program_name));
  EXPECT_TRUE(fs::is_directory(sandbox.home() / ".cache" / program_name));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".local" / "share" / "app.tavrin.manager"));

  // The page's Install button writes into the folders of its scan again: one
  // press, once the page has drawn it.
  ASSERT_TRUE(eventually([&] { return first.err().find("rendered") != std::string::npos; }, 60s)) << first.err();
  for (const auto& t : sandbox.terminals()) fs::remove(sandbox.ex5(t));
  const auto all_installed = [&] {
    for (const auto& t : sandbox.terminals())
      if (!fs::exists(sandbox.ex5(t))) return false;
    return true;
  };
  ASSERT_TRUE(click_in(shell("xdotool search --onlyvisible --name '^Tavrin$' | head -n1"), 56, 285));
  ASSERT_TRUE(eventually(all_installed, 60s)) << first.err();
  std::this_thread::sleep_for(1s);
  screenshot("installed");

  EXPECT_EQ(quit_from_tray(first), 0) << first.err();
  EXPECT_EQ(sandbox.stored_ex5_version(), "1.4.0");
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
  EXPECT_EQ(program.wait(60s), 0) << program.err();
  ASSERT_TRUE(eventually([&] { return fs::exists(received); }, 60s));
  EXPECT_EQ(read_text(received), "/P /R /UPDATE /ARGS --autostart\n");
  // The program ended before its start-up Expert Advisor update.
  EXPECT_EQ(server.hits("/downloads/ex5/meta.json"), 0);
  for (const auto& t : sandbox.terminals()) EXPECT_FALSE(fs::exists(sandbox.ex5(t)));
}

TEST_F(Desktop, AManifestThatCannotBeFetchedIsOneLineAndTheEaUpdateStillRuns) {
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/latest.json", 500, "down for maintenance");

  Program program(sandbox, {"--autostart"}, "unreachable");
  ASSERT_TRUE(eventually([&] { return fs::exists(sandbox.ex5(sandbox.terminals()[1])); }, 60s)) << program.err();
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
      EXPECT_TRUE(eventually([&] { return watcher.registered() == start; }, 60s)) << program.err();
      EXPECT_EQ(program.err().find("CRITICAL"), std::string::npos) << program.err();
    }  // killed: nothing of the program's own clean-up runs
    ASSERT_TRUE(eventually([&] { return watcher.unregistered() == start; }, 60s));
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
  // LD_PRELOAD splits at spaces and colons: a link whose path holds neither.
  const fs::path shim = sandbox.root() / "late_bus_shim.so";
  fs::create_symlink(TAVRIN_E2E_LATE_BUS, shim);
  sandbox.extra_environment.push_back("LD_PRELOAD=" + shim.string());
  Program program(sandbox, {"--autostart"}, "late-bus");
  EXPECT_TRUE(eventually([&] { return watcher.registered() == 1; }, 60s)) << program.err();
  EXPECT_NE(program.err().find("g_dbus_proxy_new: assertion"), std::string::npos) << program.err();
  // A renewed indicator (on a busy machine the first renewal may miss the host too).
  EXPECT_NE(watcher.log().find("/org/ayatana/NotificationItem/app_tavrin_manager_0_"), std::string::npos)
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
  ASSERT_TRUE(eventually([&] { return fs::exists(own / "app.tavrin.manager.sock"); }, 60s)) << first.err();
  EXPECT_NE(first.err().find("Instance lock folder refused: " + taken.string() + " belongs to another user (uid 65534); using " +
                             own.string() + "\n"),
            std::string::npos)
      << first.err();
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(taken));

  Program second(sandbox, {}, "second");
  EXPECT_EQ(second.wait(60s), 0) << second.err();
  EXPECT_TRUE(eventually(main_window_visible, 60s)) << first.err();
  EXPECT_FALSE(first.wait(0ms).has_value()) << first.err();
}

// The session's end (SIGTERM) and a terminal's (SIGINT, SIGHUP) take the
// tray's Quit path: the final save, the tray item and the runtime files gone,
// WebKit's processes ended, exit code 0.
TEST_F(Desktop, TheSessionsEndIsAQuit) {
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/latest.json", 204);
  TrayWatcher watcher(sandbox.root());
  ASSERT_TRUE(watcher.ready());
  int starts = 0;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ++starts;
    Program program(sandbox, {"--autostart"}, "signal-" + std::to_string(signal));
    ASSERT_TRUE(eventually([&] { return watcher.registered() == starts; }, 60s)) << program.err();
    ASSERT_TRUE(eventually([&] { return sandbox.stored_ex5_version().has_value(); }, 60s)) << program.err();
    std::vector<pid_t> webkit;
    ASSERT_TRUE(eventually([&] {
      webkit = children_of(program.pid());
      return webkit.size() >= 2;  // the network process and the page's
    }, 60s)) << program.err();
    ASSERT_TRUE(fs::exists(sandbox.runtime() / "app.tavrin.manager.sock"));
    // Only the final save can bring the store file back.
    fs::remove(sandbox.store());

    ::kill(program.pid(), signal);
    EXPECT_EQ(program.wait(60s), 0) << program.err();
    EXPECT_EQ(sandbox.stored_ex5_version(), "1.4.0");
    for (const char* file : {"app.tavrin.manager.sock", "app.tavrin.manager.lock", "app.tavrin.manager"})
      EXPECT_FALSE(fs::exists(sandbox.runtime() / file)) << file;
    EXPECT_TRUE(eventually([&] { return watcher.unregistered() == starts; }, 60s));
    EXPECT_TRUE(eventually([&] { return std::ranges::all_of(webkit, process_ended); }, 60s));
  }
}

// What of the program's own is left in the runtime folder: its socket, its
// lock file, its tray icon folder.
std::string left_behind(const Sandbox& box) {
  std::string left;
  for (const char* file : {"app.tavrin.manager.sock", "app.tavrin.manager.lock", "app.tavrin.manager"})
    if (fs::exists(box.runtime() / file)) left += (left.empty() ? "" : ", ") + std::string(file);
  return left.empty() ? "nothing" : left;
}

// Whether the process catches (field "SigCgt") or ignores ("SigIgn") the signal.
bool signal_set(pid_t pid, const std::string& field, int signal) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

// SIGTERM, SIGINT and SIGHUP, from the program's first moment to its last: one
// that comes before the loop runs ends the program once the loop runs, without
// the setup hook (no start-at-log-on entry, no log-on mark in the store),
// later ones during the end change nothing, and one the program was started
// with ignored (nohup, a background job) stays ignored, SIGTERM apart. Every
// end is exit 0 and leaves nothing behind. Prints what it saw.
TEST_F(Desktop, SignalsFromTheFirstMomentToTheLast) {
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/latest.json", 204);
  enum class When { caught, guarded, two_in_the_end, stream_in_the_end, ignored, waiting_start };
  struct Case {
    const char* name;
    When when;
    int signal;
    std::vector<int> ignored;  // at the start
  };
  const Case cases[] = {
      {"SIGTERM as soon as it is caught", When::caught, SIGTERM, {}},
      {"SIGTERM once the guard holds the lock", When::guarded, SIGTERM, {}},
      {"SIGINT once the guard holds the lock", When::guarded, SIGINT, {}},
      {"two SIGTERMs 50 ms apart, running", When::two_in_the_end, SIGTERM, {}},
      {"SIGTERM every 2 ms until it has ended", When::stream_in_the_end, SIGTERM, {}},
      {"SIGHUP under nohup (SIGHUP ignored)", When::ignored, SIGHUP, {SIGHUP}},
      {"SIGINT when started with it ignored", When::ignored, SIGINT, {SIGINT}},
      {"SIGTERM when started with it ignored", When::two_in_the_end, SIGTERM, {SIGTERM}},
      {"SIGTERM to a start waiting on a stopped instance", When::waiting_start, SIGTERM, {}},
  };
  std::printf("%-50s | exit | left behind | setup had run (entry, mark)\n", "signal");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    struct EndAll {
      const Sandbox& box;
      ~EndAll() { end_programs(box); }
    } end_all{box};
    Program program(box, {"--autostart"}, "signal", c.ignored);
    const auto running = [&] {
      // The tray is built and the first Expert Advisor update is done.
      return box.stored_ex5_version().has_value() && fs::exists(box.runtime() / "app.tavrin.manager");
    };
    std::optional<int> code;
    std::string note;
    switch (c.when) {
      case When::caught:
        ASSERT_TRUE(eventually([&] { return signal_set(program.pid(), "SigCgt", c.signal); }, 60s));
        ::kill(program.pid(), c.signal);
        code = program.wait(60s);
        break;
      case When::guarded:
        ASSERT_TRUE(eventually([&] { return fs::exists(box.runtime() / "app.tavrin.manager.sock"); }, 60s));
        ::kill(program.pid(), c.signal);
        code = program.wait(60s);
        break;
      case When::two_in_the_end:
        ASSERT_TRUE(eventually(running, 60s)) << program.err();
        EXPECT_TRUE(signal_set(program.pid(), "SigCgt", c.signal));
        ::kill(program.pid(), c.signal);
        std::this_thread::sleep_for(50ms);
        ::kill(program.pid(), c.signal);
        code = program.wait(60s);
        break;
      case When::stream_in_the_end: {
        ASSERT_TRUE(eventually(running, 60s)) << program.err();
        int sent = 0;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!(code = program.wait(0ms)) && std::chrono::steady_clock::now() < end) {
          ::kill(program.pid(), c.signal);
          ++sent;
          std::this_thread::sleep_for(2ms);
        }
        note = " (" + std::to_string(sent) + " signals)";
        break;
      }
      case When::ignored: {
        ASSERT_TRUE(eventually(running, 60s)) << program.err();
        EXPECT_TRUE(signal_set(program.pid(), "SigIgn", c.signal));
        ::kill(program.pid(), c.signal);
        // Still the instance: a later start hands over to it.
        Program later(box, {}, "later");
        EXPECT_EQ(later.wait(60s), 0) << later.err();
        const bool stayed = !program.wait(0ms);
        EXPECT_TRUE(stayed) << program.err();
        note = stayed ? ", stayed running" : ", it had ended";
        ::kill(program.pid(), SIGTERM);
        code = program.wait(60s);
        break;
      }
      case When::waiting_start: {
        ASSERT_TRUE(eventually(running, 60s)) << program.err();
        // Stopped in full before the start comes: kill() returns before every
        // thread has stopped, and the guard's listener could take it over.
        ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(program.pid(), &status, WUNTRACED), program.pid());
        ASSERT_TRUE(WIFSTOPPED(status)) << program.err();
        Program waiting(box, {}, "waiting");
        ASSERT_TRUE(eventually([&] { return signal_set(waiting.pid(), "SigCgt", c.signal); }, 60s));
        std::this_thread::sleep_for(1s);  // into its wait for the stopped instance, most likely
        EXPECT_FALSE(waiting.wait(0ms)) << waiting.err();
        ::kill(waiting.pid(), c.signal);
        code = waiting.wait(60s);
        ::kill(program.pid(), SIGCONT);
        // The instance's own files stay with it.
        EXPECT_EQ(left_behind(box), "app.tavrin.manager.sock, app.tavrin.manager.lock, app.tavrin.manager");
        note = ", the instance's own files in place";
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait(60s), 0) << program.err();
        break;
      }
    }
    EXPECT_EQ(code, 0) << program.err();
    EXPECT_EQ(left_behind(box), "nothing");
    // The setup hook's traces: the start-at-log-on entry, and the mark in the
    // store that it was made (the program has ended: its last save is done).
    const bool entry = fs::exists(box.autostart_entry());
    const auto stored = nlohmann::json::parse(read_text(box.store()), nullptr, false);
    const bool mark = stored.is_object() && stored.contains("autostart_initialized") && stored["autostart_initialized"] == true;
    // A signal sent as soon as it is caught, or once the guard holds its lock,
    // comes long before the loop runs (some hundred milliseconds: GTK and the
    // web view are made in between); every other one once it runs.
    const bool before_loop = c.when == When::caught || c.when == When::guarded;
    if (before_loop) {
      EXPECT_FALSE(entry) << "the setup hook ran after an end that came before the loop";
      EXPECT_FALSE(mark) << "the setup hook ran after an end that came before the loop: " << stored.dump();
    } else {
      EXPECT_TRUE(entry) << "the setup hook never ran";
      EXPECT_TRUE(mark) << "the setup hook never ran: " << stored.dump();
    }
    std::printf("%-50s | %4s | %s%s | %s (%s, %s)\n", c.name, code ? std::to_string(*code).c_str() : "none",
                left_behind(box).c_str(), note.c_str(), entry && mark ? "yes" : !entry && !mark ? "no" : "partly",
                entry ? "entry" : "no entry", mark ? "mark" : "no mark");
  }
}

// Where no folder can hold the guard's socket (every path too long), the
// program runs without the guard and says so.
TEST_F(Desktop, WithoutAFolderForTheGuardTheProgramRunsAndSaysSo) {
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/latest.json", 204);
  const fs::path deep = sandbox.root() / std::string(120, 'd');
  fs::create_directories(deep / "tmp");
  sandbox.with_runtime_folder = false;
  sandbox.extra_environment = {"TMPDIR=" + (deep / "tmp").string(), "XDG_CACHE_HOME=" + (deep / "cache").string()};
  Program program(sandbox, {}, "unguarded");
  EXPECT_TRUE(eventually(main_window_visible, 60s)) << program.err();
  EXPECT_TRUE(eventually([&] { return sandbox.stored_ex5_version().has_value(); }, 60s)) << program.err();
  EXPECT_EQ(lines_starting_with(program.err(), "Running without the single-instance guard: ").size(), 1u)
      << program.err();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(60s), 0) << program.err();
}

// A release installed at start from a Debian package, with a stand-in pkexec
// on PATH whose every run is one authorisation prompt. Whatever it answers,
// the program runs again (a second start hands over to it); the run that
// follows does not ask again by itself; the next start does. Without pkexec,
// the program never ends.
TEST_F(Desktop, ASelfInstallThatIsDeclinedOrFailsLeavesTheProgramRunningAndAsksOncePerStart) {
  const test::Bytes package = test::make_debian_package("tavrin", "1.3.0");
  const fs::path package_file = sandbox.root() / "tavrin_1.3.0_amd64.deb";
  test::write_bytes(package_file, package);
  ASSERT_EQ(test::run_program({"minisign", "-S", "-s", TAVRIN_E2E_KEY, "-m", package_file.string()}), 0);
  const std::string signature = test::wrap(read_text(package_file.string() + ".minisig"));
  server.publish_ea("1.4.0", "EX5");
  server.set("/downloads/installer/tavrin_1.3.0_amd64.deb", 200, std::string(package.begin(), package.end()));
  server.set("/downloads/installer/latest.json", 200,
             nlohmann::json{{"version", "1.3.0"},
                            {"url", server.origin() + "/downloads/installer/tavrin_1.3.0_amd64.deb"},
                            {"signature", signature}}
                 .dump());

  struct Case {
    const char* name;
    std::optional<int> pkexec_exit;  // none: no pkexec on PATH
  };
  const Case cases[] = {
      {"installed, the version unchanged", 0}, {"apt-get failed", 1}, {"prompt dismissed", 126},
      {"not authorised", 127},                 {"no pkexec", std::nullopt},
  };
  std::printf("pkexec | running again | prompts in the run that followed | prompt at the next start\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const fs::path bin = box.root() / "bin", prompts = box.root() / "prompts";
    fs::create_directories(bin);
    if (c.pkexec_exit) {
      std::ofstream(bin / "pkexec") << "#!/bin/sh\necho \"$*\" >> '" << prompts.string() << "'\nexit "
                                    << *c.pkexec_exit << "\n";
      fs::permissions(bin / "pkexec", fs::perms::owner_all);
    }
    box.path = bin.string();
    const auto prompt_count = [&] {
      std::istringstream lines(read_text(prompts));
      int count = 0;
      for (std::string line; std::getline(lines, line);) ++count;
      return count;
    };
    const auto tried = [](const Program& p) {
      return p.err().find("App update check failed: cannot start pkexec: No such file or directory\n") !=
             std::string::npos;
    };
    struct EndAll {
      const Sandbox& box;
      ~EndAll() { end_programs(box); }
    } end_all{box};

    Program first(box, {"--autostart"}, "first");
    if (c.pkexec_exit) {
      // It asked, and ended so that apt-get may replace it.
      EXPECT_TRUE(eventually([&] { return prompt_count() == 1; }, 60s)) << first.err();
      EXPECT_EQ(first.wait(60s), 0) << first.err();
    } else {
      EXPECT_TRUE(eventually([&] { return tried(first); }, 60s)) << first.err();
    }
    // The run that goes on updates the Expert Advisor, after its own look for a release.
    ASSERT_TRUE(eventually([&] { return box.stored_ex5_version().has_value(); }, 60s)) << first.err();
    Program second(box, {}, "second");
    const bool running_again = second.wait(60s) == 0 && eventually(main_window_visible, 60s);
    EXPECT_TRUE(running_again) << first.err() << second.err();
    const int prompts_in_that_run = prompt_count() - (c.pkexec_exit ? 1 : 0);
    EXPECT_EQ(prompts_in_that_run, 0);

    // The next start, at log-on or by hand, asks again.
    ASSERT_TRUE(end_programs(box, SIGTERM));
    Program next(box, {"--autostart"}, "next");
    const bool asked_again = c.pkexec_exit ? eventually([&] { return prompt_count() == 2; }, 60s)
                                           : eventually([&] { return tried(next); }, 60s);
    EXPECT_TRUE(asked_again) << next.err();
    std::printf("%-6s | %-13s | %-32d | %s\n", c.pkexec_exit ? std::to_string(*c.pkexec_exit).c_str() : "none",
                running_again ? "yes" : "no", prompts_in_that_run,
                asked_again ? (c.pkexec_exit ? "yes" : "tried (no pkexec)") : "no");
    // Settled before the sandbox goes: the run started again after this prompt.
    if (c.pkexec_exit) {
      EXPECT_EQ(next.wait(60s), 0) << next.err();
      EXPECT_TRUE(eventually([&] { return !programs_of(box).empty(); }, 60s));
    }
  }
}

}  // namespace
}  // namespace tavrin

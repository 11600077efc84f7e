// The Debian package as built by scripts/package: what dpkg says of it, what
// it installs, what lintian says, and the program taken out of it starting in
// a headless desktop (the DebStart cases; run inside scripts/headless).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDeb = TAVRIN_DEB_FILE;
constexpr const char* kIconName = "app.tavrin.manager";
const std::vector<int> kIconSizes{32, 48, 64, 128, 256};

struct Ran {
  int status;
  std::string out;
};

// A shell command's exit status and output (standard error included).
Ran shell(const std::string& command) {
  Ran run{-1, {}};
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

std::string field(const std::string& name) {
  Ran run = shell("dpkg-deb --field " + test::shell_quote(kDeb.string()) + " " + name);
  EXPECT_EQ(run.status, 0) << run.out;
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// The package taken apart once for the whole run (removed at exit).
const fs::path& extracted() {
  static test::TempDir dir;
  static const bool done = [] {
    Ran run = shell("dpkg -x " + test::shell_quote(kDeb.string()) + " " + test::shell_quote(dir.path().string()));
    EXPECT_EQ(run.status, 0) << run.out;
    return true;
  }();
  (void)done;
  return dir.path();
}

std::string trimmed(std::string text) {
  text.erase(0, text.find_first_not_of(" \t\n"));
  text.erase(text.find_last_not_of(" \t\n") + 1);
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(trimmed(part));
  return parts;
}

// A library the program links, the file the dynamic linker finds for it on
// this machine, the packages owning that file and the names those provide.
struct Linked {
  std::string library;
  std::string file;
  std::set<std::string> owners;
  std::set<std::string> names;  // the owners and what they provide
  // Whether its package gives dependencies on it a version: always from a
  // symbols file; from a shlibs line only when that line has one.
  bool floor = true;
};

std::vector<Linked> find_linked_libraries(const fs::path& program) {
  std::vector<Linked> linked;
  Ran dynamic = shell("readelf -d -W " + test::shell_quote(program.string()));
  EXPECT_EQ(dynamic.status, 0) << dynamic.out;
  Ran cache = shell("/sbin/ldconfig -p");
  EXPECT_EQ(cache.status, 0) << cache.out;
  std::istringstream lines(dynamic.out);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find("(NEEDED)"), from = line.find('['), to = line.rfind(']');
    if (open == std::string::npos || from == std::string::npos || to < from) continue;
    Linked lib{line.substr(from + 1, to - from - 1), {}, {}, {}, true};
    // The 64-bit entry of the linker's cache: "\tname (libc6,x86-64) => /path".
    std::istringstream entries(cache.out);
    for (std::string entry; std::getline(entries, entry);) {
      const auto arrow = entry.find(" => ");
      if (arrow != std::string::npos && trimmed(entry).starts_with(lib.library + " (") &&
          entry.find("x86-64") < arrow) {
        lib.file = entry.substr(arrow + 4);
        break;
      }
    }
    // With /lib a link to /usr/lib, the file may be recorded by dpkg under either.
    if (!lib.file.empty()) {
      const std::string other = lib.file.starts_with("/usr/") ? lib.file.substr(4) : "/usr" + lib.file;
      std::istringstream owned(shell("dpkg -S " + test::shell_quote(lib.file) + " " + test::shell_quote(other)).out);
      for (std::string row; std::getline(owned, row);) {
        const auto colon = row.find(": /");
        if (row.starts_with("diversion ") || colon == std::string::npos) continue;
        for (const std::string& owner : split(row.substr(0, colon), ',')) lib.owners.insert(owner);
      }
    }
    for (const std::string& owner : lib.owners) {
      lib.names.insert(owner.substr(0, owner.find(':')));
      Ran provides = shell("dpkg-query -W -f='${Provides}' " + test::shell_quote(owner));
      for (const std::string& name : split(provides.out, ','))
        if (!name.empty()) lib.names.insert(name.substr(0, name.find_first_of(" (:")));
      if (shell("dpkg-query --control-path " + test::shell_quote(owner) + " symbols").out.empty()) {
        // "libfoo 4 libfoo4 (>= 1.2)" speaks for libfoo.so.4, "libbar 2 libbar2" for libbar-2.so.
        std::istringstream shlibs(shell("dpkg-query --control-show " + test::shell_quote(owner) + " shlibs").out);
        for (std::string entry; std::getline(shlibs, entry);) {
          std::istringstream words(entry);
          std::string name, version, dependency;
          words >> name >> version;
          std::getline(words, dependency);
          if (lib.library == name + ".so." + version || lib.library == name + "-" + version + ".so")
            lib.floor = dependency.find('(') != std::string::npos;
        }
      }
    }
    linked.push_back(lib);
  }
  return linked;
}

// Those of the program in the package, found once for the whole run.
const std::vector<Linked>& linked_libraries() {
  static const std::vector<Linked> linked = find_linked_libraries(extracted() / "usr" / "bin" / "tavrin");
  return linked;
}

// The libraries whose package Depends does not require with a version floor
// (where its package gives one): required means a group of alternatives each
// naming that package (or a name it provides), with ">=".
std::vector<std::string> unmet(const std::vector<Linked>& linked, const std::string& depends) {
  std::vector<std::string> out;
  for (const Linked& lib : linked) {
    bool required = false;
    for (const std::string& group : split(depends, ',')) {
      bool all = !group.empty();
      for (const std::string& alternative : split(group, '|')) {
        const std::string name = alternative.substr(0, alternative.find_first_of(" (:"));
        const auto relation = alternative.find('(');
        const bool versioned =
            relation != std::string::npos && trimmed(alternative.substr(relation + 1)).starts_with(">=");
        all = all && lib.names.contains(name) && (versioned || !lib.floor);
      }
      required = required || all;
    }
    if (!required) out.push_back(lib.library);
  }
  return out;
}

TEST(DebInfo, ControlFieldsNameTheProgramItsVersionAndTheLibrariesItLinks) {
  ASSERT_TRUE(fs::exists(kDeb)) << kDeb;
  EXPECT_EQ(kDeb.filename(), "tavrin_" + app_configuration().version + "_amd64.deb");
  EXPECT_EQ(field("Package"), "tavrin");
  EXPECT_EQ(field("Version"), app_configuration().version);
  EXPECT_EQ(field("Architecture"), "amd64");
  EXPECT_NE(field("Description").find("Tavrin.ex5"), std::string::npos);
  EXPECT_NE(field("Maintainer").find('<'), std::string::npos);

  // Every library of the program comes from the Debian package that holds it
  // where the package was built, required with a version floor where that
  // package gives one. No release's package names here: they differ by release.
  const std::string depends = field("Depends");
  const std::vector<Linked>& linked = linked_libraries();
  EXPECT_FALSE(linked.empty());
  for (const Linked& lib : linked) {
    EXPECT_NE(lib.file, "") << lib.library << " is not in the dynamic linker's cache";
    EXPECT_FALSE(lib.owners.empty()) << lib.library << " (" << lib.file << ") belongs to no Debian package";
  }
  EXPECT_EQ(unmet(linked, depends), std::vector<std::string>{}) << depends;
  // fmt is compiled in and ZIP archives are read by libarchive: the fmt and
  // libzip libraries have other package names on Debian 13 (libfmt10, libzip5).
  for (const Linked& lib : linked) {
    EXPECT_FALSE(lib.library.starts_with("libfmt.") || lib.library.starts_with("libzip.")) << lib.library;
  }
  // The self-update of this installation asks for authorisation through pkexec.
  EXPECT_EQ(field("Recommends"), "pkexec");
}

// The check above fails for a Depends that leaves out the package of a linked
// library, or names it without a version floor.
TEST(DebInfo, DependsCheckFindsALibrarysPackageLeftOutOrUnversioned) {
  const std::string depends = field("Depends");
  const std::vector<Linked>& linked = linked_libraries();
  ASSERT_EQ(unmet(linked, depends), std::vector<std::string>{}) << "the package's own Depends falls short";
  std::set<std::string> owners;
  for (const Linked& lib : linked) owners.insert(lib.owners.begin(), lib.owners.end());
  ASSERT_FALSE(owners.empty());
  for (const std::string& owner : owners) {
    std::set<std::string> names;
    for (const Linked& lib : linked)
      if (lib.owners.contains(owner)) names.insert(lib.names.begin(), lib.names.end());
    // Each group naming the package: dropped, or its name alone.
    for (bool keep_unversioned : {false, true}) {
      std::vector<std::string> expected;
      for (const Linked& lib : linked)
        if (lib.owners.contains(owner) && (!keep_unversioned || lib.floor)) expected.push_back(lib.library);
      std::string broken;
      for (const std::string& group : split(depends, ',')) {
        std::string kept = group;
        for (const std::string& alternative : split(group, '|'))
          if (names.contains(alternative.substr(0, alternative.find_first_of(" (:"))))
            kept = keep_unversioned ? alternative.substr(0, alternative.find_first_of(" (")) : "";
        if (!kept.empty()) broken += (broken.empty() ? "" : ", ") + kept;
      }
      EXPECT_EQ(unmet(linked, broken), expected) << owner << (keep_unversioned ? " unversioned in " : " left out of ")
                                                  << broken;
    }
  }
}

TEST(DebContents, ExactlyTheProgramItsEntryItsIconsAndItsDocumentsOwnedByRoot) {
  Ran run = shell("dpkg-deb --contents " + test::shell_quote(kDeb.string()));
  ASSERT_EQ(run.status, 0) << run.out;
  std::map<std::string, std::string> files;  // path -> "<mode> <owner>"
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode.starts_with('d')) {
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
      continue;
    }
    files[path] = mode;
  }
  std::map<std::string, std::string> expected{
      {"./usr/bin/tavrin", "-rwxr-xr-x"},
      {"./usr/share/applications/app.tavrin.manager.desktop", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/copyright", "-rw-r--r--"},
      {"./usr/share/doc/tavrin/changelog.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/tavrin.1.gz", "-rw-r--r--"},
  };
  for (int size : kIconSizes)
    expected[fmt::format("./usr/share/icons/hicolor/{0}x{0}/apps/{1}.png", size, kIconName)] = "-rw-r--r--";
  EXPECT_EQ(files, expected) << run.out;
}

TEST(DebContents, ProgramIsStrippedLinksNoPathOfItsOwnAndRecordsTheDebInstallerKind) {
  const fs::path program = extracted() / "usr" / "bin" / "tavrin";
  Ran sections = shell("readelf -S -W " + test::shell_quote(program.string()));
  ASSERT_EQ(sections.status, 0) << sections.out;
  EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
  EXPECT_EQ(sections.out.find(".debug_"), std::string::npos);
  // No rpath and no library of its own: everything comes from Depends.
  Ran dynamic = shell("readelf -d -W " + test::shell_quote(program.string()));
  EXPECT_EQ(dynamic.out.find("RPATH"), std::string::npos) << dynamic.out;
  EXPECT_EQ(dynamic.out.find("RUNPATH"), std::string::npos) << dynamic.out;
  // The build it came from tells the self-update that a Debian package installed it.
  EXPECT_NE(test::read_file(fs::path(TAVRIN_DEB_BUILD_DIR) / "generated" / "build_settings.hpp")
                .find("kInstallerKind = \"deb\";"),
            std::string::npos);
}

TEST(DebContents, DesktopEntryStartsTheProgramWithTheIcon) {
  GKeyFile* keys = g_key_file_new();
  const fs::path entry = extracted() / "usr/share/applications/app.tavrin.manager.desktop";
  ASSERT_TRUE(g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr)) << entry;
  auto value = [&](const char* key) {
    gchar* text = g_key_file_get_string(keys, "Desktop Entry", key, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  };
  EXPECT_EQ(value("Type"), "Application");
  EXPECT_EQ(value("Name"), app_configuration().product_name);
  EXPECT_EQ(value("Exec"), "tavrin");
  EXPECT_EQ(value("Icon"), kIconName);
  EXPECT_EQ(value("Terminal"), "false");
  EXPECT_EQ(value("Categories"), "Office;Finance;");
  // The window's X11 class: docks and task switchers put the window under this entry.
  EXPECT_EQ(value("StartupWMClass"), "app.tavrin.manager");
  g_key_file_free(keys);
}

// Each icon file decodes to the window icon drawn at its size; the 32-pixel one is the window's own.
TEST(DebContents, IconsAreTheWindowIconDrawnAtEachSize) {
  EXPECT_EQ(window_icon_at(32).rgba, default_window_icon().rgba);
  for (int size : kIconSizes) {
    const fs::path file = extracted() / fmt::format("usr/share/icons/hicolor/{0}x{0}/apps/{1}.png", size, kIconName);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(pixbuf, nullptr) << file << ": " << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    const WindowIcon icon = window_icon_at(size);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    std::size_t differing = 0;
    for (int y = 0; y < size; ++y)
      if (std::memcmp(pixels + std::size_t(y) * stride, icon.rgba.data() + std::size_t(y) * size * 4, size * 4) != 0)
        ++differing;
    EXPECT_EQ(differing, 0u) << size;
    // Dark on white: the corner is paper, the middle of the stem is ink.
    EXPECT_EQ(icon.rgba[0], 255);
    EXPECT_LT(icon.rgba[(std::size_t(size * 20 / 32) * size + size / 2) * 4], 40) << size;
    g_object_unref(pixbuf);
  }
}

TEST(DebLint, LintianReportsNoErrorsAndNoWarnings) {
  Ran run = shell("lintian --fail-on error,warning --tag-display-limit 0 " + test::shell_quote(kDeb.string()));
  EXPECT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
  std::printf("lintian:\n%s", run.out.c_str());
}

// The manual page says what the program is, its one option, WINEPREFIX and the
// files it writes.
TEST(DebContents, ManualPageNamesTheOptionThePrefixAndTheFiles) {
  Ran page = shell("MANWIDTH=200 man -l " + test::shell_quote((extracted() / "usr/share/man/man1/tavrin.1.gz").string()));
  ASSERT_EQ(page.status, 0) << page.out;
  for (const std::string& text : std::vector<std::string>{
           "tavrin - installs and updates the Tavrin Expert Advisor for MetaTrader 5", "--autostart", "WINEPREFIX",
           "~/.mt5", "MQL5/Experts/Tavrin.ex5", "app.tavrin.manager/store.json", "autostart/Tavrin.desktop",
           "tavrin " + app_configuration().version})
    EXPECT_NE(page.out.find(text), std::string::npos) << text << " in\n" << page.out;
}

// The page sets without a troff warning in a narrow terminal as in a wide one:
// its long paths break after their slashes instead of overrunning the line.
// Every line length from what man sets in a 40-column terminal (38) to 200,
// groff alone (cheaper than man per width; -ww warns of all man --warnings does).
TEST(DebContents, ManualPageSetsWithoutWarningsAtEachWidth) {
  const std::string page = test::shell_quote((extracted() / "usr/share/man/man1/tavrin.1.gz").string());
  for (int columns = 38; columns <= 200; ++columns) {
    // Standard error alone: what troff warns of.
    Ran run = shell(fmt::format("(gzip -dc {0} | groff -man -Tutf8 -ww -rLL={1}n -rLT={1}n 2>&1 >/dev/null)", page,
                                columns));
    EXPECT_EQ(run.status, 0) << columns << " columns";
    EXPECT_EQ(run.out, "") << columns << " columns";
  }
}

// The program as the package installs it, with a Wine prefix in WINEPREFIX.
// Its download server is out of reach: every request goes to a closed proxy on
// the loopback, so nothing leaves the machine.
TEST(DebStart, ExtractedProgramShowsItsTrayIconAndRegistersItsStartWithTheWinePrefix) {
  test::TempDir sandbox;
  const fs::path home = sandbox / "home", config = home / ".config", runtime = sandbox / "runtime";
  const fs::path prefix = sandbox / "My Wine";
  for (const auto& p : {home, config, runtime}) fs::create_directories(p);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(prefix / "drive_c/users/trader/AppData/Roaming/MetaQuotes/Terminal" /
                         "D0E8209F77C8CF37AD8BF550E51FF075" / "MQL5");

  const fs::path program = extracted() / "usr" / "bin" / "tavrin";
  std::vector<std::string> env;
  for (const char* keep : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "XAUTHORITY"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  for (std::string set : std::vector<std::string>{"HOME=" + home.string(), "USER=trader", "LANG=C.UTF-8", "NO_AT_BRIDGE=1",
                          "GDK_BACKEND=x11", "XDG_CONFIG_HOME=" + config.string(),
                          "XDG_RUNTIME_DIR=" + runtime.string(), "TMPDIR=" + sandbox.path().string(),
                          "WINEPREFIX=" + prefix.string(), "https_proxy=http://127.0.0.1:9",
                          "HTTPS_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9",
                          "all_proxy=http://127.0.0.1:9", "no_proxy="})
    env.push_back(set);

  const fs::path err = sandbox / "program.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "r", stdin);
    std::freopen(err.c_str(), "w", stdout);
    std::freopen(err.c_str(), "a", stderr);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    std::_Exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      if (!test::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 60s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } stop{pid};

  // The tray icon: an icon window of the tray host, or an item at a StatusNotifier watcher.
  auto tray_icon_shown = [] {
    if (!shell("xdotool search --onlyvisible --class '^app.tavrin.manager-0$' 2>/dev/null").out.empty()) return true;
    Ran items = shell(
        "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
        "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
    return items.status == 0 && items.out.find("'") != std::string::npos;
  };
  EXPECT_TRUE(test::eventually(tray_icon_shown, 60s)) << test::read_file(err);

  // Its start at log-on starts this same program in this same prefix.
  const fs::path entry = config / "autostart" / "Tavrin.desktop";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(entry); }, 60s)) << test::read_file(err);
  EXPECT_NE(test::read_file(entry).find("\nExec=env \"WINEPREFIX=" + prefix.string() + "\" \"" + program.string() +
                                        "\" --autostart\n"),
            std::string::npos)
      << test::read_file(entry);
  // Once the package is removed, the entry is skipped rather than failing at every log-on.
  EXPECT_NE(test::read_file(entry).find("\nTryExec=" + program.string() + "\n"), std::string::npos)
      << test::read_file(entry);

  // The window carries the desktop entry's name as its class.
  std::string window;
  ASSERT_TRUE(test::eventually([&] {
    window = shell("xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | head -n1").out;
    return !window.empty();
  }, 60s)) << test::read_file(err);
  window.erase(window.find_last_not_of('\n') + 1);
  EXPECT_EQ(shell("xprop -id " + window + " WM_CLASS").out,
            "WM_CLASS(STRING) = \"app.tavrin.manager\", \"app.tavrin.manager\"\n");
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program ended: " << test::read_file(err);

  // The session's end ends it as Quit does, and it takes its runtime files along.
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  stop.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << test::read_file(err);
  for (const char* file : {"app.tavrin.manager.sock", "app.tavrin.manager.lock", "app.tavrin.manager"})
    EXPECT_FALSE(fs::exists(runtime / file)) << file;
}

}  // namespace
}  // namespace tavrin

// A program built on the shell, run inside a headless desktop: shows the
// window with a page, answers the page's commands, delivers an event, takes a
// second start, hides the window on a close request and goes on. Exit 0 when
// every step was seen.
//
//   shell_headless_probe --page tiny|real [--screenshot file.png]
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <functional>
#include <future>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "platform/page_assets.hpp"
#include "platform/shell/app_shell.hpp"
#include "platform/shell/instance_guard.hpp"
#include "platform/task_runtime.hpp"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

// The script runs its steps in order and sends each outcome back through the report command, which
// is how drive() sees it. Expected refusals are caught and reported as values; an unexpected one
// ends in the "error" step. "ready" is sent only after event:listen has been answered, so an event
// emitted after it finds its listener. The large store value is 1024 * 1024 - 2048 = 1046528
// characters long.
constexpr std::string_view kTinyPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body style="margin:0;background:#1d4ed8;color:#fff;font:bold 40px sans-serif">
<h1 style="padding:40px">Shell probe page</h1>
<script>
(async () => {
  const s = window.__shell;
  const report = (step, value) => s.invoke("report", { step, value });
  try {
    report("echo", await s.invoke("echo", { x: 1 }));
    report("version", await s.invoke("app:version", {}));
    try { await s.invoke("window:hide", {}); report("acl", "passed"); } catch (e) { report("acl", e); }
    try { await s.invoke("no_such", {}); report("unknown", "passed"); } catch (e) { report("unknown", e); }
    // Within what a load accepts, but not within what the page may fill.
    const store = (key, value) => s.invoke("store:set", { file: "probe.json", key, value }).then(() => "set", (e) => e);
    report("store_full", await store("page", "x".repeat(1024 * 1024 - 2048)));
    report("store_small", await store("page", "small"));
    const handlers = new Map();
    handlers.set(1, ({ event, payload }) => {
      report("event", { event, payload });
      // A foreign document must never replace ours.
      location.href = "https://example.invalid/";
      window.open("https://example.invalid/other");
      setTimeout(() => report("stayed", location.origin), 1000);
    });
    s.handlers.set("ping", handlers);
    await s.invoke("event:listen", { event: "ping", handler: 1 });
    report("ready", true);
  } catch (e) { report("error", String(e)); }
})();
</script></body></html>)html";

// Keeps the compressed bytes, the entry list and the assets object built from them together.
// Members are destroyed in reverse order, so the assets object goes first.
struct TinyTable {
  std::vector<std::uint8_t> compressed;
  std::vector<PageAssets::Entry> entries;
  std::unique_ptr<PageAssets> assets;
};

const PageAssets& tiny_assets() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid for the shell's whole run.
  static TinyTable table = [] {
    TinyTable t;
    // The size is an upper bound at first and serves as the buffer's capacity. The encoder
    // overwrites it with the length it really wrote, and the second resize cuts the buffer down to
    // that.
    std::size_t size = BrotliEncoderMaxCompressedSize(kTinyPage.size());
    t.compressed.resize(size);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, kTinyPage.size(),
                          reinterpret_cast<const std::uint8_t*>(kTinyPage.data()), &size, t.compressed.data());
    t.compressed.resize(size);
    t.entries.push_back({"/index.html", t.compressed});
    t.assets = std::make_unique<PageAssets>(t.entries, std::span<const std::string_view>{});
    return t;
  }();
  return *table.assets;
}

#ifdef TAVRIN_HAVE_PAGE
const PageAssets& page_assets(bool real) { return real ? embedded_page_assets() : tiny_assets(); }
#else
const PageAssets& page_assets(bool real) {
  if (real) std::cerr << "probe: the page is not built; serving the tiny page\n";
  return tiny_assets();
}
#endif

// Guards `seen`, which the command handler fills while the thread running drive() reads it.
std::mutex mutex;
std::map<std::string, nlohmann::json> seen;
// Atomic because check() is called both from the setup hook and from the thread of drive().
std::atomic<bool> failed{false};

// A failed check is recorded and the run goes on, so one run lists every failed step it reaches;
// the flag turns into the exit code at the end of drive().
void check(bool ok, std::string_view what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) failed = true;
}

// GTK may be used only on the main thread, so drive() reaches this and the helpers below through
// on_main(). The result is null when no toplevel has the title.
GtkWindow* main_gtk_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  // The tray's own toplevel (an XEmbed plug) carries the same title.
  for (GList* item = all; item; item = item->next)
    if (!GTK_IS_PLUG(item->data) && gtk_window_get_title(GTK_WINDOW(item->data)) && std::string_view(gtk_window_get_title(GTK_WINDOW(item->data))) == "Tavrin")
      found = GTK_WINDOW(item->data);
  // Frees only the list; the windows in it belong to GTK.
  g_list_free(all);
  return found;
}

bool visible() {
  GtkWindow* window = main_gtk_window();
  // False also when there is no window at all, which is why the close step checks for the window
  // separately.
  return window && gtk_widget_get_visible(GTK_WIDGET(window));
}

bool minimized() {
  GtkWindow* window = main_gtk_window();
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

// The window as the X server has it, after every request sent so far.
bool viewable_on_server() {
  GdkDisplay* display = gdk_display_get_default();
  // Waits until the server has handled all earlier requests, so the attributes read next are not
  // out of date. They give the server's view, which can differ from GTK's own visible flag.
  gdk_display_sync(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display),
                       gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(main_gtk_window()))), &attributes);
  return attributes.map_state == IsViewable;
}

// Minimises the window the way a window manager does: it unmaps it.
int minimize_as_window_manager() {
  GdkDisplay* display = gdk_display_get_default();
  // Sent straight to the X server, past GTK, so GTK is not asked to hide anything and learns of
  // the change only from the server's event.
  XUnmapWindow(GDK_DISPLAY_XDISPLAY(display), gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(main_gtk_window()))));
  gdk_display_flush(display);
  // on_main() hands a result through a promise, so a function given to it has to return some
  // value.
  return 0;
}

// Runs fn on the main thread and waits.
template <class F>
auto on_main(F fn) {
  // Must not be called on the main thread: it would block the very loop that has to run the idle
  // callback. The lambda may refer to this function's locals because get() keeps them alive until
  // the value is set.
  std::promise<decltype(fn())> result;
  auto future = result.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Runs once; removing the source then calls the destroy function below, which frees the
        // heap copy.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([&] { result.set_value(fn()); }),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return future.get();
}

bool wait_until(std::function<bool()> condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return condition();
}

bool has(const std::string& step) {
  std::lock_guard lock(mutex);
  return seen.contains(step);
}
nlohmann::json value(const std::string& step) {
  std::lock_guard lock(mutex);
  // Looks before indexing, because operator[] would add an empty entry and make has() true from
  // then on. An unreported step gives a null value, which fails the comparisons in drive() without
  // throwing.
  return seen.contains(step) ? seen[step] : nlohmann::json();
}

std::atomic<int> second_starts{0};
// Written before second_starts is raised, so drive() may read it without a lock once it has seen
// the counter at 1.
std::vector<std::string> second_args;

// The steps that follow the page's start, on a thread of their own.
// Runs a program with its output dropped, no shell between: any path is one
// word. Answers its wait status.
int run_quietly(std::vector<std::string> args) {
  // The pointers lead into `args`, taken by value so that the strings are writable and live until
  // the program has ended. No search flag is passed, so args[0] must be a path and not a bare
  // name.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Stays -1 when the program cannot be started. That is not a normal exit status, so WIFEXITED()
  // is false and the caller's check fails.
  int status = -1;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, nullptr,
                    nullptr, &status, nullptr))
    return -1;
  return status;
}

// The order matters, since each step starts from the window state the one before it left. It runs
// beside the main loop because it blocks while waiting for things that loop has to do.
void drive(ShellHandle app, bool real, std::string screenshot, std::string self) {
  if (!real) {
    // Also ends on "error", so a script that broke off fails the checks below at once instead of
    // after two minutes.
    check(wait_until([] { return has("ready") || has("error"); }, 120s), "the page calls its commands");
    check(value("echo") == nlohmann::json{{"x", 1}}, "an own command is answered");
    check(value("version") == "1.2.0", "app:version answers the configured version");
    check(value("acl") == "Command window:hide not allowed by ACL", "a window command is refused by the grant");
    check(value("unknown") == "Command no_such not found", "an unknown own command is not found");
    // is_string() comes first because get() would throw on the null value of an unreported step.
    check(value("store_full").is_string() && value("store_full").get<std::string>().starts_with("size limit exceeded: "),
          "the page's store:set leaves room for the program's own members: " + value("store_full").dump());
    check(value("store_small") == "set", "and takes a value that fits");
    check(!has("error"), "no call failed: " + value("error").dump());

    app.emit_all("not-listened", 1);  // nobody subscribed: lost
    app.emit_all("ping", {{"n", 1}});  // from a thread that is not the main thread
    check(wait_until([] { return has("event"); }, 60s), "an emitted event reaches the page's listener");
    check(value("event") == nlohmann::json{{"event", "ping"}, {"payload", {{"n", 1}}}}, "with its name and payload");
    // The page reports this one second after it tried to leave. Had the navigation gone through,
    // its timer would have gone with the document and no report would come.
    check(wait_until([] { return has("stayed"); }, 10s) && value("stayed") == "tavrin://localhost",
          "navigation to another origin is refused");

    // Minimised, the tray's "show" (show, then focus) leaves it minimised.
    on_main(minimize_as_window_manager);
    // Polled, because GDK changes its state only when it has handled the server's notice of the
    // unmapping.
    check(wait_until([] { return on_main(minimized); }, 60s), "the window is minimised");
    if (auto main = app.window("main")) {
      main->show();
      main->set_focus();
    }
    check(!on_main(viewable_on_server) && on_main(minimized), "show and focus leave a minimised window minimised");

    // A second start hands over and ends with 0; this instance restores its window.
    const int code = run_quietly({self, "--second-start"});
    // The child runs this same main() under the same identifier. Its argument matches no option
    // there and only serves to be recognised in second_args.
    check(WIFEXITED(code) && WEXITSTATUS(code) == 0, "a second start exits with 0");
    check(wait_until([] { return second_starts.load() == 1; }, 60s), "the running instance gets the second start");
    check(second_args.size() == 2 && second_args[1] == "--second-start", "with its arguments");
    // All three are needed: GTK's flag, the server's mapping and the minimised state can disagree,
    // as the step above shows.
    check(wait_until([] { return on_main(visible) && on_main(viewable_on_server) && !on_main(minimized); }, 60s),
          "and shows and restores the window");
  } else {
    check(wait_until([] { return has("app_language"); }, 120s), "the page asks app_language");
    // Nothing is reported back for this event, so fixed pauses take the place of a condition to
    // wait for.
    std::this_thread::sleep_for(1500ms);
    app.emit_all("app-update-available", "9.9.9");
    std::this_thread::sleep_for(2s);
  }

  if (!screenshot.empty()) {
    const int code = run_quietly({"/usr/bin/import", "-window", "root", screenshot});
    check(code == 0, "screenshot " + screenshot);
  }

  // A close request hides the window; the process goes on.
  on_main([] {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // gdk_event_free() drops a reference to the event's window, so the event needs one of its own;
    // without it the real window would lose a reference it still depends on.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(main_gtk_window()))));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
    return 0;
  });
  // Not polled: gtk_main_do_event() has already run the handlers when it returns, so the window
  // must be hidden by now.
  check(on_main([] { return main_gtk_window() != nullptr && !visible(); }), "a close request hides the window");
  auto main = app.window("main");
  check(main != nullptr, "the window still exists");
  if (main) main->show();  // from this thread: posted to the main thread
  check(wait_until([] { return on_main(visible); }, 60s), "show from another thread shows it again");

  // Once the end has begun (Quit, before its final save), a later start is not
  // taken over: it keeps trying until this instance is gone, and here gives up
  // while it is still there.
  if (!real) {
    // Has to be the last step, because from here on this instance accepts no further start.
    app.host().begin_exit();
    const int code = run_quietly({self, "--guard-start"});
    check(WIFEXITED(code) && WEXITSTATUS(code) == 1, "a start during the end is not taken over");
    // Still 1 from the earlier second start; a start acted on now would have made it 2.
    check(second_starts.load() == 1, "nor acted on");
  }

  std::cout << (failed ? "PROBE FAILED" : "PROBE OK") << std::endl;
  app.exit(failed ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  bool real = false;
  std::string screenshot;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Any value other than "real" means the tiny page, and an option that comes last without its
    // value is ignored.
    if (arg == "--page" && i + 1 < argc) real = std::string_view(argv[++i]) == "real";
    if (arg == "--screenshot" && i + 1 < argc) screenshot = argv[++i];
  }
  const std::string self = argv[0];

  AppContext context = build_app_context(page_assets(real));
  // Changed before the guard branch below, so that a child started with --guard-start competes for
  // the same identifier as the running probe.
  context.config.identifier += ".shell-probe";  // never meets a running manager

  // Only the guard of a later start, patient for a second and a half: 0 handed
  // over, 3 became the instance, 1 not taken over.
  if (argc > 1 && std::string_view(argv[1]) == "--guard-start") {
    auto folder = instance_guard_folder(context.config.identifier);
    if (!folder) return 2;
    InstanceGuard guard(*folder, context.config.identifier, 1500ms);
    auto outcome = guard.start({{self, "--guard-start"}, "/"}, [](SecondStart) { return true; });
    if (!outcome) return 1;
    return *outcome == InstanceGuard::Outcome::handed_over ? 0 : 3;
  }

  AppShell shell;
  shell.register_plugin(DesktopNotifierPlugin{})
      .register_plugin(SettingsStorePlugin{})
      .register_plugin(SelfUpdaterPlugin{})
      .register_plugin(InstanceGuardPlugin{[](const ShellHandle& app, std::vector<std::string> args, std::string) {
        // The arguments go in before the counter is raised, because drive() takes the counter as
        // the sign that they are ready.
        second_args = std::move(args);
        ++second_starts;
        if (auto window = app.window("main")) {
          window->show();
          // This call makes the difference from the tray's "show": drive() has just checked that
          // show and focus alone leave a minimised window minimised.
          window->unminimize();
          window->set_focus();
        }
      }})
      .register_plugin(LoginLauncherPlugin{{"--autostart"}})
      .register_plugin(LinkOpenerPlugin{})
      .set_window_event_handler([](ShellWindow& window, WindowEvent& event) {
        // Null for other window events, which pass through untouched. Cancelling keeps the window
        // from being destroyed, so it can be shown again later.
        if (auto* close = event.close_request()) {
          close->cancel();
          window.hide();
        }
      })
      .set_setup_hook([real, screenshot, self](StartingApp& app) -> std::expected<void, std::string> {
        // GTK is used directly here; on_main() would block the main thread on itself.
        check(!visible(), "the window is created hidden");
        if (auto window = app.window("main")) {
          window->show();
          window->set_focus();
        }
        check(app.login_launcher() != nullptr, "the login launcher is there");
        TrayMenu menu;
        if (auto r = menu.add_item("show", "Show window"); !r) return r;
        if (auto r = menu.add_item("quit", "Quit"); !r) return r;
        ShellTray tray = app.tray();
        if (auto r = tray.set_icon(app.handle().default_window_icon()); !r) return r;
        if (auto r = tray.set_tooltip("Tavrin"); !r) return r;
        if (auto r = tray.set_menu(std::move(menu)); !r) return r;
        if (auto r = tray.set_menu_handler([](const ShellHandle& a, const TrayMenuEvent& e) {
              if (e.id == "quit") a.exit(0);
            });
            !r)
          return r;
        if (auto r = tray.build(); !r) return r;
        // Started last, so the tray is in place before the first step; if a tray step fails, the
        // hook returns before this and no steps run.
        std::thread(drive, app.handle(), real, screenshot, self).detach();
        return {};
      })
      .set_command_handler([](CommandCall& call) {
        {
          std::lock_guard lock(mutex);
          // A report is stored under its step name and other commands under their own, which is
          // how has("app_language") works for the real page. The page's "echo" report replaces the
          // arguments noted for the echo call itself, so drive() compares the answer the page
          // received.
          if (call.name() == "report") seen[call.args().value("step", "")] = call.args().value("value", nlohmann::json());
          else seen[call.name()] = call.args();
        }
        // A name that matches no branch returns false, and the page then gets the "not found" text
        // that the "unknown" step expects.
        if (call.name() == "echo") call.respond(call.args());
        else if (call.name() == "report") call.respond(nullptr);
        else if (call.name() == "app_language") call.respond("en");
        else if (call.name() == "scan_mt5_paths")
          call.respond({{"count", 1},
                        {"paths", {"/home/user/.wine/drive_c/users/user/AppData/Roaming/MetaQuotes/Terminal/"
                                   "D0E8209F77C8CF37AD8BF550E51FF075"}}});
        else return false;
        return true;
      });

  // A watchdog: a probe that hangs fails.
  std::thread([] {
    // Longer than the waits in drive() together, which come to at most 120 + 60 + 10 + 60 + 60 +
    // 60 + 60 = 430 seconds with the tiny page. _Exit() runs no destructors or exit handlers, so
    // it works even while the main thread is stuck.
    std::this_thread::sleep_for(480s);
    std::cerr << "probe: timed out" << std::endl;
    std::_Exit(2);
  }).detach();

  // A finished probe ends through app.exit(), so a return from run() is treated as a failed start.
  auto result = shell.run(std::move(context));
  std::cerr << "probe: the shell did not start: " << result.error() << std::endl;
  return 1;
}

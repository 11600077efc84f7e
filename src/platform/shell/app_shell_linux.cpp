// The GTK realisation of the shell: windows with WebKitGTK webviews, the
// page's custom scheme, the bridge's message handler, and the host beneath
// the application handle.
#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "build_settings.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/page_assets.hpp"
#include "platform/process_args.hpp"
#include "platform/self_updater.hpp"
#include "platform/settings_store.hpp"
#include "platform/shell/app_shell.hpp"
#include "platform/shell/command_bridge.hpp"
#include "platform/shell/detached_process.hpp"
#include "platform/shell/instance_guard.hpp"
#include "platform/shell/link_opener.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/session_end.hpp"
#include "platform/shell/shell_tray.hpp"
#include "platform/task_runtime.hpp"

namespace tavrin {

namespace {

// The page's origin is <scheme>://localhost.
constexpr const char* kPageScheme = "tavrin";
// Written without a closing slash, because it is compared with the text of a security origin and
// is also put in front of a path that begins with one.
constexpr const char* kPageOrigin = "tavrin://localhost";

// _exit runs no destructors and no atexit handlers and flushes nothing, so the C++ and C output
// streams are flushed by hand. Whatever must be removed or saved has to be dealt with before the
// call.
[[noreturn]] void end_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

std::string origin_of(const char* uri) {
  if (!uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  gchar* text = webkit_security_origin_to_string(origin);
  std::string result = text ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return result;
}

class GtkHost;

// Joins the thread-neutral window interface to widgets that belong to the GTK thread. show,
// unminimize, set_focus and hide may be called from any thread and go through on_widget; the
// remaining operations on the widgets expect the main thread. The object can outlive its widgets
// while somebody still holds a pointer to it, and then its operations do nothing or report a
// closed window.
class GtkShellWindow : public ShellWindow, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(std::string label, GtkHost& host) : label_(std::move(label)), host_(host) {}

  std::string label() const override { return label_; }
  std::expected<void, std::string> show() override {
    return on_widget([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  std::expected<void, std::string> unminimize() override {
    return on_widget([this](GtkWindow* w) {
      // Set only when the window really is minimised. On a normal window no state event need
      // follow to clear the flag, and a later set_focus could then restore a window that the user
      // has minimised in the meantime.
      restoring_ = minimized();
      gtk_window_deiconify(w);
    });
  }
  std::expected<void, std::string> set_focus() override {
    // Presenting a minimised window would also restore it; only unminimize may
    // (its restore is still on its way when the focus follows it).
    return on_widget([this](GtkWindow* w) {
      if (minimized() && !restoring_) return;
      gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    });
  }
  std::expected<void, std::string> hide() override {
    return on_widget([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }

  // Main thread only from here on.
  void create(const WindowConfig& config, const WindowIcon& icon, WebKitWebContext* context,
              WebKitUserContentManager* content);
  GtkWindow* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void run_script(const std::string& script) {
    // The length -1 tells WebKit that the script ends at its NUL. No callback is given, so neither
    // the script's result nor an error in it comes back.
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  bool minimized() const { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
  bool maximized() const { return state_ & GDK_WINDOW_STATE_MAXIMIZED; }

 private:
  // Operations from any thread; on the main thread they run at once.
  template <class F>
  std::expected<void, std::string> on_widget(F f) {
    // The answer depends on the thread. Here a closed window is reported to the caller; from
    // another thread the operation is only posted, the call succeeds at once, and a window that
    // has closed by then is passed over silently.
    if (main_thread::is_current()) {
      if (!window_) return std::unexpected("the window is closed");
      f(window_);
      return {};
    }
    // Some of the operations capture the window's raw this pointer, so self has to keep the object
    // alive until the posted call has run. window_ is read only there, on the thread that changes
    // it.
    main_thread::post([self = shared_from_this(), f] {
      if (self->window_) f(self->window_);
    });
    return {};
  }

  std::string label_;
  GtkHost& host_;
  // Both widget pointers are registered as GObject weak pointers, which become null when the
  // widget goes away. Test them on the main thread before use.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The state last reported by window-state-event, not the one last asked for: directly after
  // unminimize it still says iconified.
  GdkWindowState state_ = GdkWindowState(0);
  bool restoring_ = false;  // unminimize asked, the window manager has not answered yet
};

// The side of the application handle that knows GTK. Callers on other threads may look windows up,
// send events or ask for the exit; whatever touches a widget is passed to the main thread. mutex_
// covers only the window map and guard_mutex_ only the guard pointer, and neither is held while a
// window's handler or script runs.
class GtkHost : public AppHost {
 public:
  std::shared_ptr<ShellWindow> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(std::string(label));
    return found == windows_.end() ? nullptr : found->second;
  }

  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    // The event name is copied into a string because the view may refer to text that is gone when
    // the closure runs. The listener check is made in the closure too, so a window whose page has
    // no subscription to the event gets no script.
    main_thread::run([this, event = std::string(event), payload] {
      for (const auto& window : all_windows())
        if (bridge && bridge->has_listeners(window->label(), event)) window->run_script(dispatch_script(event, payload));
    });
    return {};
  }

  void begin_exit() override {
    // The flag is raised before the guard is told, so a second start that was accepted earlier and
    // still waits in the main loop is dropped when its turn comes.
    ending_ = true;
    std::lock_guard lock(guard_mutex_);
    if (guard_) guard_->refuse_later_starts();
  }

  void exit(int code) override {
    begin_exit();
    // Set at once on the calling thread, not in the closure, so that the signal watch in run sees
    // a quit that is under way and does not ask for another one.
    quitting_ = true;
    main_thread::run([this, code] {
      // Stored in the same closure that stops the loop, so run finds the code in place when
      // gtk_main returns.
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  void pre_exit() override {
    begin_exit();
    // Waits for the main thread, so the windows are gone from the screen and hidden_ is filled
    // when the call returns. Only visible windows are recorded: one that was already hidden stays
    // hidden if cancel_pre_exit follows.
    main_thread::run_and_wait([this] {
      hidden_.clear();
      for (const auto& window : all_windows()) {
        if (window->widget() && gtk_widget_get_visible(GTK_WIDGET(window->widget()))) {
          gtk_widget_hide(GTK_WIDGET(window->widget()));
          hidden_.push_back(window);
        }
      }
    });
  }

  void cancel_pre_exit() override {
    main_thread::run_and_wait([this] {
      for (const auto& window : hidden_)
        if (window->widget()) gtk_widget_show(GTK_WIDGET(window->widget()));
      hidden_.clear();
    });
    // Lowered before the guard accepts starts again. The other way round, a start accepted in
    // between could still find ending_ set and be dropped although the program goes on.
    ending_ = false;
    std::lock_guard lock(guard_mutex_);
    if (guard_) guard_->take_later_starts();
  }

  std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) override {
    return start_detached_process(program, args);
  }

  std::expected<void, std::string> start_detached_then(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& then_program,
                                                       const std::vector<std::string>& then_args,
                                                       const std::vector<std::string>& then_env) override {
    return tavrin::start_detached_then(program, args, then_program, then_args, then_env);
  }

  void end_process(int code) override {
    // Ends the process on the spot: the loop is not stopped, so the clean-up that follows gtk_main
    // in run does not take place.
    ending_ = true;
    end_now(code);
  }
  // The process is on its way out (quit, or an installer's start).
  bool ending() const { return ending_; }
  // A quit has begun (the tray's Quit, or the session's end).
  bool quitting() const { return quitting_; }

  void add_window(std::shared_ptr<GtkShellWindow> window) {
    std::lock_guard lock(mutex_);
    // std::move is only a cast here; the pointer is emptied inside the assignment, after label()
    // has supplied the key. A window with the same label is replaced.
    windows_[window->label()] = std::move(window);
  }
  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  std::vector<std::shared_ptr<GtkShellWindow>> all_windows() {
    // The strong pointers are copied so that callers can walk the windows without the lock. A
    // handler may then look up or remove a window during the walk without deadlock and without
    // disturbing the iteration.
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<GtkShellWindow>> result;
    for (const auto& [label, window] : windows_) result.push_back(window);
    return result;
  }
  std::shared_ptr<GtkShellWindow> gtk_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(std::string(label));
    return found == windows_.end() ? nullptr : found->second;
  }
  int exit_code() const { return exit_code_; }

  std::shared_ptr<CommandBridge> bridge;
  AppShell::WindowEventHandler window_events;
  // The instance guard, while there is one.
  void set_guard(InstanceGuard* guard) {
    std::lock_guard lock(guard_mutex_);
    // Not owned. run sets the pointer back to null before it destroys the guard.
    guard_ = guard;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;
  std::vector<std::shared_ptr<GtkShellWindow>> hidden_;  // by pre_exit, main thread only
  std::mutex guard_mutex_;
  InstanceGuard* guard_ = nullptr;
  int exit_code_ = 0;
  // Atomic because exit requests may come from any thread while the main loop reads the flags.
  // ending_ can be taken back by cancel_pre_exit; quitting_ stays set once it is raised.
  std::atomic<bool> ending_ = false;
  std::atomic<bool> quitting_ = false;
};

// Signal data of one window: the window and its host, alive for the process.
struct WindowLink {
  // Weak, because the link itself is not freed: a strong pointer would keep the window object
  // alive after the host has dropped it.
  std::weak_ptr<GtkShellWindow> window;
  GtkHost* host;
};

void deliver_window_event(WindowLink* link, WindowEvent& event) {
  // The locked pointer keeps the window alive while the handler runs, even if the handler causes
  // it to be removed from the host. Without a handler the event keeps its defaults, so a close
  // request is not cancelled.
  auto window = link->window.lock();
  if (window && link->host->window_events) link->host->window_events(*window, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  WindowEvent event(WindowEvent::Kind::close_requested);
  // Delivered synchronously: the handler has to cancel before it returns, because the answer to
  // GTK is formed from the event right afterwards.
  deliver_window_event(link, event);
  // close_request() cannot be null here, as the event was made with the kind close_requested. TRUE
  // stops GTK's own handling, so a cancelled close leaves the window as it is and still
  // registered.
  if (event.close_request()->cancelled()) return TRUE;
  if (auto window = link->window.lock()) link->host->remove_window(window->label());
  return FALSE;  // GTK destroys the window
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  // One handler serves both focus signals; the event's in field tells them apart.
  WindowEvent event(focus->in ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused);
  deliver_window_event(static_cast<WindowLink*>(data), event);
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A foreign document in any frame could post to the bridge: keep to our own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Refused whatever the address is, even for the page's own origin: no second webview is ever
    // created for a link or script that wants a new window.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // The whole origin is compared, so another path of the page passes while another scheme or
    // host does not. An address that yields no origin text gives an empty string and is refused
    // too.
    if (origin_of(webkit_uri_request_get_uri(request)) != kPageOrigin) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Leaves the decision to WebKit's default handling; this covers the page's own navigations and
  // the decisions about responses.
  return FALSE;
}

// Builds the widgets, connects the signals, and only then starts the load, so that no early event
// of the page is missed. To be called once, on the main thread, with the object already owned by a
// shared_ptr, since the signal data is made from weak_from_this.
void GtkShellWindow::create(const WindowConfig& config, const WindowIcon& icon, WebKitWebContext* context,
                            WebKitUserContentManager* content) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  // One positive value is enough to set the hint, and the other side then gets its configured
  // value: 400 by 0 limits the width and leaves the height with no minimum of its own.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_accept_focus(window_, config.focus);
  // GTK 3 has no separate switches for the minimise and maximise buttons; the dialog hint asks the
  // window manager to leave both out. It is therefore given only when both are off, and a single
  // one switched off changes nothing here.
  if (!config.maximizable && !config.minimizable) gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
  // The pixbuf reads height rows of width * 4 bytes, so the buffer must have exactly that size: a
  // 32 by 32 icon needs 4096 bytes, in rows of 128. An icon that does not match is skipped and the
  // window keeps the default one.
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(window_, pixbuf);
    // The window holds its own reference to the pixbuf, and the pixbuf one to the bytes, so both
    // local references are given up.
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  auto* link = new WindowLink{weak_from_this(), &host_};
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), link);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), link);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), link);
  // The only place where state_ changes. The restore asked for by unminimize counts as done with
  // the first event that no longer shows the window as iconified; until then set_focus may present
  // it.
  g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                     if (auto window = static_cast<WindowLink*>(data)->window.lock()) {
                       window->state_ = event->new_window_state;
                       if (!window->minimized()) window->restoring_ = false;
                     }
                     return FALSE;
                   }),
                   link);

  // Both are construct-only properties of the webview, so they have to be passed at creation. The
  // context is shared by the windows, while the content manager belongs to this one alone.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
  // One small page: drawn on the CPU it looks the same, and the web process
  // holds no GL context or compositing buffers for the life of the tray.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Only the exact value 1 turns this on; "true" or an empty value leaves the page's console
  // messages out of standard output.
  if (const char* console = std::getenv("TAVRIN_PAGE_CONSOLE"); console && std::string_view(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent load, gpointer data) {
                     // A new document starts with no subscriptions.
                     auto* link = static_cast<WindowLink*>(data);
                     auto window = link->window.lock();
                     // Acts on the commit, not on the start of the load: until the commit the old
                     // document is still in place and keeps its subscriptions, also when the
                     // navigation comes to nothing.
                     if (load == WEBKIT_LOAD_COMMITTED && window && link->host->bridge)
                       link->host->bridge->clear_listeners(window->label());
                   }),
                   link);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  std::string path = config.url;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + path).c_str());
  // The view was shown inside its window above, but the window itself appears only if configured
  // so. A hidden window still loads its page, and a later show() needs to show nothing else.
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const PageAssets*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedFile file = serve_page_file(*assets, path ? path : "/");
  // Read before the body is moved into the heap vector below, after which file.body no longer
  // holds the data.
  const auto size = static_cast<gint64>(file.body.size());
  auto* body = new std::vector<std::uint8_t>(std::move(file.body));
  // The bytes refer to the vector's memory instead of copying it; the free function deletes the
  // vector when the last reference to the bytes goes, which may be long after this function
  // returns.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response hold references of their own, so the local ones can be dropped
  // while WebKit is still reading the stream.
  g_object_unref(response);
  g_object_unref(stream);
}

// Each window has its own content manager, so a message names its window.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  auto window = link->window.lock();
  auto bridge = link->host->bridge;
  // A message can still arrive while its window is closing. It is then dropped without an answer,
  // as there is no view left that could receive one.
  if (!window || !window->view() || !bridge) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge is given text only; a number or an object posted by a script is ignored, not
  // converted.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);

  // The origin is taken from the address that the view shows now, never from the message, so the
  // page's text has no influence on whether the call counts as local or remote.
  const CallSource source{window->label(), origin_of(webkit_web_view_get_uri(window->view())) == kPageOrigin
                                               ? PageOrigin::local
                                               : PageOrigin::remote};
  std::weak_ptr<GtkShellWindow> weak = window;
  // The answer may come much later and from a task's thread. It goes back to the main thread,
  // where the webview may be used, and holds the window only weakly: if the window has closed by
  // then, the script is discarded.
  bridge->handle_message(source, message, [weak](std::string script) {
    main_thread::run([weak, script = std::move(script)] {
      if (auto w = weak.lock()) w->run_script(script);
    });
  });
}

WebKitUserContentManager* make_content_manager(WindowLink* link) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  // Injected at the start of the document, so the bridge's script runs before the page's own
  // scripts. Only the top frame gets it; embedded frames do not.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The signal's detail has to be the same name as the handler registered below. It is connected
  // first, so that no message can arrive between the registration and the connection.
  g_signal_connect(content, "script-message-received::shell", G_CALLBACK(on_script_message), link);
  webkit_user_content_manager_register_script_message_handler(content, "shell");
  return content;
}

// Component commands: small answers from the main thread; the network ones in a task.
void add_component_commands(CommandBridge& bridge, const std::vector<ShellPlugin>& plugins,
                            std::shared_ptr<LoginLauncher> launcher, std::optional<LinkOpener> opener,
                            std::shared_ptr<GtkHost> host) {
  auto text_arg = [](const CommandCall& call, const char* name) -> std::optional<std::string> {
    const auto& args = call.args();
    // The order of the tests matters: on a const object, looking up a missing member with [] is
    // not allowed, so contains has to come first. A missing argument and one of the wrong type
    // look the same to the caller.
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) return std::nullopt;
    return args[name].get<std::string>();
  };
  auto reply = [](CommandCall& call, const std::expected<void, std::string>& result) {
    // A success without a value is answered with null, so the page's call is settled in either
    // case.
    if (result) call.respond(nullptr); else call.reject(result.error());
  };
  // The tag is used only for its type, which selects the alternative to look for; its contents are
  // ignored.
  auto registered = [&](auto tag) {
    for (const auto& plugin : plugins)
      if (std::holds_alternative<decltype(tag)>(plugin)) return true;
    return false;
  };

  // Window queries, about the calling window.
  auto query = [host](auto answer) {
    return [host, answer](CommandCall& call, const CallSource& source) {
      // The window comes from the call's source, not from its arguments, so a page can ask only
      // about the window it runs in. The widget is tested as well, because the object may still
      // exist when the widget is gone.
      auto window = host->gtk_window(source.window);
      if (!window || !window->widget()) return call.reject("the window is closed");
      call.respond(answer(*window));
    };
  };
  bridge.add_command("window:title", query([](GtkShellWindow& w) -> nlohmann::json {
                       const char* title = gtk_window_get_title(w.widget());
                       return title ? title : "";
                     }));
  bridge.add_command("window:inner_size", query([](GtkShellWindow& w) -> nlohmann::json {
                       int width = 0, height = 0;
                       gtk_window_get_size(w.widget(), &width, &height);
                       return {{"width", width}, {"height", height}};
                     }));
  bridge.add_command("window:is_visible", query([](GtkShellWindow& w) -> nlohmann::json {
                       // gboolean is an int; without the cast the page would receive 1 or 0 in
                       // place of true or false.
                       return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.widget())));
                     }));
  bridge.add_command("window:is_minimized", query([](GtkShellWindow& w) -> nlohmann::json { return w.minimized(); }));
  bridge.add_command("window:is_maximized", query([](GtkShellWindow& w) -> nlohmann::json { return w.maximized(); }));
  bridge.add_command("window:is_focused", query([](GtkShellWindow& w) -> nlohmann::json {
                       return static_cast<bool>(gtk_window_is_active(w.widget()));
                     }));

  if (registered(SettingsStorePlugin{})) {
    // A null result means that the call has already been rejected with its reason. The commands
    // below just return then, and must not answer a second time.
    auto open = [text_arg](CommandCall& call) -> std::shared_ptr<SettingsStore> {
      const auto file = text_arg(call, "file");
      if (!file) {
        call.reject("the call names no store file");
        return nullptr;
      }
      auto store = call.app().stores().open(*file);
      if (!store) {
        call.reject(store.error());
        return nullptr;
      }
      return *store;
    };
    bridge.add_command("store:get", [open, text_arg](CommandCall& call, const CallSource&) {
      auto store = open(call);
      if (!store) return;
      const auto key = text_arg(call, "key");
      if (!key) return call.reject("the call names no key");
      // A key that is not in the store is answered with null, which the page cannot tell from a
      // stored null.
      call.respond(store->get(*key).value_or(nullptr));
    });
    bridge.add_command("store:set", [open, text_arg](CommandCall& call, const CallSource&) {
      auto store = open(call);
      if (!store) return;
      const auto key = text_arg(call, "key");
      if (!key) return call.reject("the call names no key");
      // value() throws on anything but an object; args is known to be one here, because the file
      // and key were found in it. A call without "value" stores null.
      auto value = call.args().value("value", nlohmann::json());
      if (auto held = store->try_set(*key, std::move(value)); !held) return call.reject(held.error());
      call.respond(nullptr);
    });
    bridge.add_command("store:save", [open, reply](CommandCall& call, const CallSource&) {
      // Writes at once in place of waiting for the automatic save, and passes a failure on to the
      // page, which the automatic one does not report.
      if (auto store = open(call)) reply(call, store->save());
    });
  }
  if (registered(DesktopNotifierPlugin{})) {
    bridge.add_command("notification:notify", [text_arg, reply](CommandCall& call, const CallSource&) {
      // A missing title or body is shown as empty text; unlike a missing store key, it does not
      // reject the call.
      reply(call, call.app().notifier().notify(text_arg(call, "title").value_or(""), text_arg(call, "body").value_or("")));
    });
    bridge.add_command("notification:is_permission_granted",
                       [](CommandCall& call, const CallSource&) { call.respond(true); });
  }
  // Being registered is not enough: launcher is null when for_user found no place for the entry,
  // and the autostart commands are then not added at all.
  if (registered(LoginLauncherPlugin{}) && launcher) {
    bridge.add_command("autostart:enable", [launcher, reply](CommandCall& call, const CallSource&) {
      reply(call, launcher->enable());
    });
    bridge.add_command("autostart:disable", [launcher, reply](CommandCall& call, const CallSource&) {
      reply(call, launcher->disable());
    });
    bridge.add_command("autostart:is_enabled", [launcher](CommandCall& call, const CallSource&) {
      auto enabled = launcher->is_enabled();
      if (enabled) call.respond(*enabled); else call.reject(enabled.error());
    });
  }
  if (registered(LinkOpenerPlugin{}) && opener) {
    bridge.add_command("opener:open_url", [opener, text_arg, reply](CommandCall& call, const CallSource&) {
      const auto url = text_arg(call, "url");
      if (!url) return call.reject("the call names no url");
      reply(call, opener->open_url(*url));
    });
    bridge.add_command("opener:reveal_item_in_dir", [opener, text_arg, reply](CommandCall& call, const CallSource&) {
      const auto path = text_arg(call, "path");
      if (!path) return call.reject("the call names no path");
      reply(call, opener->reveal_item_in_dir(*path));
    });
  }
  if (registered(SelfUpdaterPlugin{})) {
    // Date and notes may be absent. They are sent as null, not left out, so the object has the
    // same four members for any release.
    auto release_json = [](const AvailableRelease& release) -> nlohmann::json {
      return {{"version", release.version()},
              {"currentVersion", release.current_version()},
              {"date", release.pub_date() ? nlohmann::json(*release.pub_date()) : nlohmann::json()},
              {"body", release.notes() ? nlohmann::json(*release.notes()) : nlohmann::json()}};
    };
    bridge.add_command("updater:check", [release_json](CommandCall& call, const CallSource&) {
      // The call moves into a task, so the network request does not stop the main loop; the
      // handler must not touch it after the move. The page gets a rejection, null when there is no
      // newer release, or the release as an object.
      spawn_command(std::move(call), [release_json](CommandCall call) {
        auto updater = SelfUpdater::open(call.app());
        if (!updater) return call.reject(updater.error());
        auto release = updater->check();
        if (!release) return call.reject(release.error());
        call.respond(*release ? release_json(**release) : nlohmann::json());
      });
    });
    // The component downloads and installs in one step.
    bridge.add_command("updater:download_and_install", [](CommandCall& call, const CallSource&) {
      spawn_command(std::move(call), [](CommandCall call) {
        auto updater = SelfUpdater::open(call.app());
        if (!updater) return call.reject(updater.error());
        // Looks for the release again, since updater:check keeps nothing for this command. If
        // there is none by now, the answer is null, the same as after a successful installation.
        auto release = updater->check();
        if (!release) return call.reject(release.error());
        if (!*release) return call.respond(nullptr);
        auto installed = updater->install(**release);
        if (installed) call.respond(nullptr); else call.reject(installed.error());
      });
    });
  }
}

}  // namespace

// Collects what the program registers until run uses it. The guard lives here and not in a local
// variable of the plugin loop, because it has to go on answering later starts while the main loop
// runs.
struct AppShell::State {
  std::vector<ShellPlugin> plugins;
  WindowEventHandler window_events;
  SetupHook setup;
  CommandHandler commands;
  std::unique_ptr<InstanceGuard> guard;
  GDBusConnection* session_bus = nullptr;  // held to the end of the process
};

// The session may end at any moment from here on, while the guard, the display
// and the window still take their time.
AppShell::AppShell() : state_(std::make_unique<State>()) { session_end::catch_signals(); }
// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
AppShell::~AppShell() = default;

AppShell& AppShell::register_plugin(ShellPlugin plugin) {
  state_->plugins.push_back(std::move(plugin));
  return *this;
}
AppShell& AppShell::set_window_event_handler(WindowEventHandler handler) {
  state_->window_events = std::move(handler);
  return *this;
}
AppShell& AppShell::set_setup_hook(SetupHook hook) {
  state_->setup = std::move(hook);
  return *this;
}
AppShell& AppShell::set_command_handler(CommandHandler handler) {
  state_->commands = std::move(handler);
  return *this;
}

// Goes from the shared parts through the components, GTK, the bridge and the windows to the loop;
// each stage uses the ones before it. Errors are returned only ahead of the loop. Once gtk_main
// has started, the function does not return: its last step ends the process.
std::expected<void, std::string> AppShell::run(AppContext context) {
  main_thread::adopt();
  if (!context.assets) return std::unexpected("the application context has no page files");

  auto host = std::make_shared<GtkHost>();
  auto parts = std::make_shared<ShellParts>();
  parts->config = context.config;
  parts->icon = context.icon;
  parts->target = UpdaterTarget{build::kTargetOs, build::kTargetArch, build::kInstallerKind};
  parts->args = ProcessArgs::args();
  std::error_code error;
  parts->executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without a readable link in /proc the name the program was started with has to do, which may be
  // a relative path.
  if (error && !parts->args.empty()) parts->executable = parts->args.front();
  // Read once and not handed on: a program this one starts is no such run.
  if (const char* tried = std::getenv(std::string(kUpdateTriedVariable).c_str()); tried && *tried) {
    // Copied before unsetenv, which may invalidate the text that getenv points to.
    parts->update_tried = tried;
    unsetenv(std::string(kUpdateTriedVariable).c_str());
  }
  parts->runtime = std::make_shared<TaskRuntime>();
  const std::string identifier = context.config.identifier;
  // The folder is worked out when a store is first opened, not here, so a missing home folder
  // fails that opening and not the start. The stores keep a reference to the runtime, which
  // therefore has to exist first.
  parts->stores = std::make_shared<SettingsStores>([identifier] { return settings_folder(identifier); }, *parts->runtime);
  parts->notifier = make_libnotify_notifier(context.config.product_name, identifier, context.icon, *parts->runtime);
  parts->host = host;
  const ShellHandle handle(parts);

  // The components start in their registration order.
  std::shared_ptr<LoginLauncher> launcher;
  std::optional<LinkOpener> opener;
  // The notifier and the settings store have no branch below: their parts were made above for any
  // program, and registering them only decides whether the page gets their commands.
  for (auto& plugin : state_->plugins) {
    if (std::holds_alternative<SelfUpdaterPlugin>(plugin)) {
      if (auto checked = check_updater_endpoints(context.config.updater); !checked) return checked;
    } else if (auto* guard_plugin = std::get_if<InstanceGuardPlugin>(&plugin)) {
      auto folder = instance_guard_folder(identifier);
      if (!folder) {
        // Better a program without the single-instance guard than none at all.
        std::cerr << fmt::format("Running without the single-instance guard: {}", folder.error()) << std::endl;
        continue;
      }
      state_->guard = std::make_unique<InstanceGuard>(*folder, identifier);
      std::string cwd = std::filesystem::current_path(error).string();
      auto callback = guard_plugin->on_second_instance;
      // Taken over at once by an instance that goes on (the start ends with 0
      // however busy this loop is); one on its way out leaves it, and the start
      // becomes the instance once this one is gone.
      auto outcome = state_->guard->start(
          SecondStart{parts->args, cwd},
          [handle, host, callback](SecondStart second) {
            // The guard's callback may not touch the application itself, so the work is passed to
            // the main thread. The closure is mutable so that the arguments can be moved out of
            // it, not copied again.
            main_thread::post([handle, host, callback, second = std::move(second)]() mutable {
              // Tested when the closure runs, not when the start was accepted, because a quit may
              // have begun while it was waiting in the loop.
              if (host->ending()) return;
              if (callback) callback(handle, std::move(second.args), std::move(second.cwd));
            });
            return true;
          },
          session_end::watch_fd());
      if (!outcome) return std::unexpected(outcome.error());
      // From now on begin_exit reaches the guard and can make it refuse later starts.
      host->set_guard(state_->guard.get());
      // Handed over, or the session ended while this start waited for the instance.
      if (*outcome != InstanceGuard::Outcome::first) end_now(0);
    } else if (auto* launcher_plugin = std::get_if<LoginLauncherPlugin>(&plugin)) {
      if (auto found = LoginLauncher::for_user(context.config.product_name, parts->executable, launcher_plugin->args))
        launcher = std::make_shared<LoginLauncher>(std::move(*found));
    } else if (std::holds_alternative<LinkOpenerPlugin>(plugin)) {
      opener.emplace(context.grant.url_scope);
    }
  }

  // The window belongs to the desktop entry named after the identifier: its
  // X11 class and its Wayland app id are that name.
  const std::string program_name =
      !parts->args.empty() && !parts->args.front().empty()
          ? std::filesystem::path(parts->args.front()).filename().string()
          : parts->executable.filename().string();
  g_set_prgname(identifier.c_str());
  // gtk_init would end the process itself when there is no display; the checking form lets the
  // caller receive an error.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  gdk_set_program_class(identifier.c_str());

  // The process's own session-bus connection, made here on the main thread
  // before the webview or the tray look for the bus, and never let go. Without
  // it the shared connection lives only while somebody borrows it: the webview
  // takes it and drops it again while the tray's indicator is fetching it, and
  // then the indicator is left with a connection on its way out and registers
  // no tray item. No bus at all: the indicator falls back to the X tray.
  state_->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  auto bridge = std::make_shared<CommandBridge>(context.grant, handle);
  add_component_commands(*bridge, state_->plugins, launcher, opener, host);
  bridge->set_command_handler(state_->commands);
  // Set before the windows are created: their signal handlers look the bridge up in the host and
  // drop messages while there is none.
  host->bridge = bridge;
  host->window_events = state_->window_events;

  // WebKit's data and cache stay in the folders named after the program, where
  // they were before the program took the identifier's name.
  const std::string data_folder = (std::filesystem::path(g_get_user_data_dir()) / program_name).string();
  const std::string cache_folder = (std::filesystem::path(g_get_user_cache_dir()) / program_name).string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // The page files are not owned by the context, hence no destroy function: they must exist as
  // long as requests can come. The const_cast only fits the pointer to the callback's type, and
  // serve_request turns it back into a const one. The scheme has to be known before the first
  // window starts its load.
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve_request,
                                         const_cast<PageAssets*>(context.assets), nullptr);
  for (const auto& config : context.config.windows) {
    auto window = std::make_shared<GtkShellWindow>(config.label, *host);
    host->add_window(window);
    // This link serves the page's messages; create makes another one for the widget's signals. It
    // is needed first, because the content manager has to be passed in when the webview is made.
    auto* link = new WindowLink{window, host.get()};
    window->create(config, context.icon, web_context, make_content_manager(link));
  }

  // The session's end (SIGTERM), and a terminal's (SIGHUP, SIGINT), take the
  // tray's Quit once the loop runs, however early they came: the final save,
  // then the end below.
  struct QuitLink {
    ShellHandle handle;
    std::shared_ptr<GtkHost> host;
  };
  if (session_end::watch_fd() >= 0) {
    g_unix_fd_add(
        session_end::watch_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          const auto* link = static_cast<const QuitLink*>(data);
          // A quit that is already under way keeps its own exit code; a second exit would replace
          // it with 0.
          if (!link->host->quitting()) link->handle.exit(0);
          // The watch fires once. The link with its handle and host is not freed and lasts until
          // the process ends.
          return G_SOURCE_REMOVE;
        },
        new QuitLink{handle, host});
  }

  // The setup hook runs once the loop runs, unless the end came first.
  auto setup = state_->setup;
  main_thread::post([setup, handle, host, launcher] {
    if (!setup || host->ending()) return;
    // Lives only for the duration of the hook, which gets it by reference: the hook may copy the
    // handle or the launcher out of it but must not keep the reference.
    StartingApp app(handle, launcher);
    if (auto done = setup(app); !done) {
      std::cerr << fmt::format("Failed to setup app: {}",
                               fmt::format("error encountered during setup hook: {}", done.error()))
                << std::endl;
      end_now(1);
    }
  });

  // Returns when the closure posted by GtkHost::exit calls gtk_main_quit. An exit asked for
  // earlier waits as a posted call until the loop runs.
  gtk_main();

  // What the program leaves in the session goes with it: the tray items and
  // their icon files, the web processes, the socket and the lock file.
  remove_tray_icons();
  // The list holds strong pointers, so the window objects outlive the destruction of their
  // widgets. The web process is ended first, while the view still exists.
  for (const auto& window : host->all_windows()) {
    if (window->view()) webkit_web_view_terminate_web_process(window->view());
    if (window->widget()) gtk_widget_destroy(GTK_WIDGET(window->widget()));
  }
  g_object_unref(web_context);
  // Cleared under the host's lock before the guard is destroyed, so a begin_exit on another thread
  // cannot reach a guard that is gone.
  host->set_guard(nullptr);
  state_->guard.reset();
  // Nothing is destroyed by leaving the function, as it is never left: the runtime and its tasks
  // end with the process, which is why the clean-up above is written out step by step.
  end_now(host->exit_code());
}

}  // namespace tavrin

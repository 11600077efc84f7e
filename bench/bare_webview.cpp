// The yardstick for the program's start-up, memory and idle figures: the
// least a WebKitGTK program needs to show the same built page. A window of
// the same size, a tray icon, the page files read from the build's dist
// folder through a custom scheme, and a bridge that answers the page's start
// (language, version, subscriptions, the scan of one terminal folder).
//
//   bare_webview <dist folder> <Terminal folder> [--hidden]
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

namespace {

namespace fs = std::filesystem;

// main fills both paths before the main loop starts, because serve and scan run as callbacks
// without user data and read them from here.
fs::path dist;
fs::path terminals;
// Set in main before the page loads; on_message runs its answers in this view.
WebKitWebView* view = nullptr;

// Page side of the bridge. Each invoke takes the next number, starting at 1, and parks its promise
// in pending until on_message calls settle with that number. settle removes the entry first, so a
// second answer for the same number does nothing. The key order id, cmd, args matters, since
// on_message cuts the text by position.
const char kShellScript[] = R"JS(
(() => {
  const pending = new Map();
  let last = 0;
  window.__shell = {
    handlers: new Map(),
    invoke(cmd, args) {
      const id = ++last;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.shell.postMessage(JSON.stringify({ id, cmd, args }));
      });
    },
    settle(id, ok, value) {
      const call = pending.get(id);
      pending.delete(id);
      if (call) (ok ? call.resolve : call.reject)(value);
    },
    dispatch(event, payload) {
      for (const handler of window.__shell.handlers.get(event)?.values() ?? []) handler({ event, payload });
    },
  };
})();
)JS";

// The comparison is case-sensitive and includes the dot: "app.js" gives text/javascript, while
// "APP.JS" falls through to the generic type.
std::string content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // The leading slash has to go: joining an absolute path with / would replace dist instead of
  // extending it. "/assets/a.js" becomes dist/assets/a.js.
  const fs::path file = dist / path.substr(1);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // The request keeps its own copy of the error, so it is freed here.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit reads the stream after this function has returned, so the bytes live on the heap and
  // are deleted with the last reference to the GBytes.
  auto* body = new std::string(std::istreambuf_iterator<char>(in), {});
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, content_type(file).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references; the request holds the response, which holds the stream
  // and through it the bytes.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// JSON text of a string; the paths here are plain.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Counts the folders whose name is 32 characters long and that contain MQL5. A terminal folder
// that can't be opened gives an empty range, so the answer is a count of 0 and an empty list.
std::string scan() {
  std::string paths;
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(terminals, error)) {
    if (entry.path().filename().string().size() != 32 || !fs::exists(entry.path() / "MQL5", error)) continue;
    // count++ yields the old value, so the first path gets no comma and every later one does.
    paths += (count++ ? "," : "") + quoted(entry.path().string());
  }
  return "{\"count\":" + std::to_string(count) + ",\"paths\":[" + paths + "]}";
}

// The message is {"id":N,"cmd":"...","args":{...}}; only id and cmd matter here.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string message = text;
  g_free(text);
  // The opening {"id": is 6 characters long, so the number starts at index 6 and ends before the
  // first comma: in {"id":12,"cmd" the comma is at 8 and 2 characters are taken.
  const std::string id = message.substr(6, message.find(',') - 6);
  const auto cmd_at = message.find("\"cmd\":\"") + 7;
  const std::string cmd = message.substr(cmd_at, message.find('"', cmd_at) - cmd_at);
  // Holds the last two arguments of settle. This default stays for event:listen and
  // event:unlisten, whose promises resolve with null.
  std::string answer = "true, null";
  if (cmd == "app_language") answer = "true, \"en\"";
  else if (cmd == "app:version") answer = "true, \"1.2.0\"";
  else if (cmd == "scan_mt5_paths") answer = "true, " + scan();
  else if (cmd != "event:listen" && cmd != "event:unlisten") answer = "false, \"unknown command\"";
  // For app_language called as number 3 this reads window.__shell.settle(3, true, "en").
  const std::string script = "window.__shell.settle(" + id + ", " + answer + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // GTK removes the options it knows from argv, so the arguments are counted only afterwards.
  gtk_init(&argc, &argv);
  if (argc < 3) {
    g_printerr("usage: %s <dist folder> <Terminal folder> [--hidden]\n", argv[0]);
    return 2;
  }
  dist = argv[1];
  terminals = argv[2];
  const bool hidden = argc > 3 && std::string(argv[3]) == "--hidden";

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kShellScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Injected at document start, so window.__shell exists before the page's own scripts run.
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard. The name "shell"
  // must be the same here, in the registration and in the script's postMessage.
  g_signal_connect(content, "script-message-received::shell", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "shell");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 560, 620);
  // Context and content manager can only be given at construction, hence g_object_new.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The program's start-up figure is read from the page's console, so both sides write it.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Shown on its own, so that the window's visibility is decided separately below.
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://localhost/");
  // Closing the window only hides it and the process goes on; the tray's Quit item ends the main
  // loop.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  AppIndicator* tray = app_indicator_new("bare-webview", "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray, GTK_MENU(menu));
  // A new indicator is passive, which keeps it out of the tray until this call.
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);

  if (!hidden) gtk_widget_show(window);
  gtk_main();
  return 0;
}

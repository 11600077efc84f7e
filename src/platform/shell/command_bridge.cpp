/*
 * Carries calls from a web page to native routines and sends the answers back as scripts. A
 * message enters through handle_message, which parses it and ties its id to a settle callback;
 * route then checks the page's grant and picks a routine from commands_ or falls back to handler_.
 * The answer runs settle_script in the page, where the injected bridge script resolves or rejects
 * the waiting promise. Event subscriptions live in listeners_, by window and then event, under
 * mutex_. That lock does not cover commands_ or handler_, so register both before calls can arrive
 * on another thread.
 */
#include "platform/shell/command_bridge.hpp"

#include <fmt/format.h>

#include "platform/task_runtime.hpp"

namespace tavrin {

namespace {

// A template because answers are ordered_json while event payloads are plain json.
template <class Json>
std::string js(const Json& value) {
  // Invalid UTF-8 from a file name or the like must not stop the answer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The {event, handler} arguments of event:listen and event:unlisten.
std::optional<std::pair<std::string, long long>> subscription(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  const auto event = args.find("event");
  const auto handler = args.find("handler");
  // The handler must be a whole number: 3 passes, 3.5 and "3" do not.
  if (event == args.end() || !event->is_string() || handler == args.end() || !handler->is_number_integer())
    return std::nullopt;
  return std::pair{event->get<std::string>(), handler->get<long long>()};
}

}  // namespace

CommandBridge::CommandBridge(PageGrant grant, ShellHandle app) : grant_(std::move(grant)), app_(std::move(app)) {
  add_core_commands();
}

// A repeated name replaces the earlier routine, core commands included, since the constructor
// registers those first.
void CommandBridge::add_command(std::string name, Routine routine) { commands_[std::move(name)] = std::move(routine); }

void CommandBridge::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

void CommandBridge::add_core_commands() {
  add_command("app:version", [](CommandCall& call, const CallSource&) { call.respond(call.app().config().version); });
  add_command("app:name", [](CommandCall& call, const CallSource&) { call.respond(call.app().config().product_name); });
  // The lambda holds this, so the bridge must stay at its address for as long as the routine can
  // run.
  add_command("event:listen", [this](CommandCall& call, const CallSource& source) {
    const auto sub = subscription(call.args());
    if (!sub) return call.reject("event:listen needs {event, handler}");
    {
      // The lock ends with this block, so the answer callback does not run while mutex_ is held.
      std::lock_guard lock(mutex_);
      listeners_[source.window][sub->first].insert(sub->second);
    }
    call.respond(sub->second);
  });
  add_command("event:unlisten", [this](CommandCall& call, const CallSource& source) {
    const auto sub = subscription(call.args());
    if (!sub) return call.reject("event:unlisten needs {event, handler}");
    {
      std::lock_guard lock(mutex_);
      auto window = listeners_.find(source.window);
      // Removing an unknown window, event or handler is not an error; the page still gets null as
      // its answer.
      if (window != listeners_.end()) {
        auto event = window->second.find(sub->first);
        if (event != window->second.end()) {
          event->second.erase(sub->second);
          if (event->second.empty()) window->second.erase(event);
        }
      }
    }
    call.respond(nullptr);
  });
  add_command("event:emit", [](CommandCall& call, const CallSource&) {
    const auto& args = call.args();
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return call.reject("event:emit needs {event, payload}");
    // A missing payload is emitted as null.
    auto result = call.app().emit_all(args["event"].get<std::string>(), args.value("payload", nlohmann::json()));
    if (!result) return call.reject(result.error());
    call.respond(nullptr);
  });
}

void CommandBridge::route(const CallSource& source, std::string name, nlohmann::json args,
                          CommandCall::Settle settle) {
  CommandCall call(name, std::move(args), app_, std::move(settle));
  // The grant is checked before any lookup, so a refused page gets the grant's error whether or
  // not the command exists.
  if (auto allowed = check_command(grant_, source.window, source.origin, name); !allowed)
    return call.reject(allowed.error());
  // A routine may move the call away (into a task) and still throw; this copy shares its answer.
  CommandCall kept = call;
  try {
    // Names accepted here are looked up in commands_ alone and are not offered to handler_, even
    // when no routine matches.
    if (is_component_command(name)) {
      const auto routine = commands_.find(name);
      if (routine == commands_.end()) return kept.reject(fmt::format("Command {} not found", name));
      routine->second(call, source);
      return;
    }
    // A handler returns false to say the command is not its own, which ends like having no handler
    // at all.
    if (!handler_ || !handler_(call)) kept.reject(fmt::format("Command {} not found", name));
  } catch (...) {
    kept.reject(exception_text(std::current_exception()));
  }
}

void CommandBridge::handle_message(const CallSource& source, std::string_view text,
                                   std::function<void(std::string script)> run_in_page) {
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object test
  // below.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  // Without an integer id there is no promise to settle, so the message is dropped silently; later
  // failures can be answered.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return;
  const long long id = message["id"].get<long long>();
  // ordered_json all the way: records keep their member order on the wire.
  auto settle = [id, run_in_page = std::move(run_in_page)](bool ok, nlohmann::ordered_json value) {
    run_in_page(settle_script(id, ok, value));
  };
  if (!message.contains("cmd") || !message["cmd"].is_string()) return settle(false, "the call names no command");
  nlohmann::json args = message.value("args", nlohmann::json::object());
  // An explicit null skips the default above, so it is replaced here. Arrays and strings still
  // pass through, which is why routines check for an object themselves.
  if (args.is_null()) args = nlohmann::json::object();
  route(source, message["cmd"].get<std::string>(), std::move(args), std::move(settle));
}

bool CommandBridge::has_listeners(std::string_view window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  const auto w = listeners_.find(window);
  if (w == listeners_.end()) return false;
  const auto e = w->second.find(event);
  return e != w->second.end() && !e->second.empty();
}

void CommandBridge::clear_listeners(std::string_view window) {
  std::lock_guard lock(mutex_);
  // Erases through the iterator because the key is a string_view, dropping the window's
  // subscriptions for every event at once.
  if (auto w = listeners_.find(window); w != listeners_.end()) listeners_.erase(w);
}

// For id 7, true and the string ok this gives window.__shell && window.__shell.settle(7, true,
// "ok"); the guard makes it do nothing in a page without the bridge.
std::string settle_script(long long id, bool ok, const nlohmann::ordered_json& value) {
  return fmt::format("window.__shell && window.__shell.settle({}, {}, {});", id, ok ? "true" : "false", js(value));
}

std::string dispatch_script(std::string_view event, const nlohmann::json& payload) {
  // The event name goes through js as well, so quotes and backslashes in it stay inside the string
  // literal.
  return fmt::format("window.__shell && window.__shell.dispatch({}, {});", js(nlohmann::json(event)), js(payload));
}

// Running the script again in the same page returns at once, keeping the pending calls and the id
// counter. settle removes the entry before resolving, so a second answer for an id is ignored.
// dispatch loops over a copy of the handlers, so one may unsubscribe while running, and one that
// throws does not stop the rest.
std::string_view bridge_script() {
  return R"js((() => {
  if (window.__shell) return;
  const pending = new Map();
  let nextId = 1;
  const shell = {
    handlers: new Map(),
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          window.webkit.messageHandlers.shell.postMessage(JSON.stringify({ id, cmd, args: args ?? {} }));
        } catch (error) {
          pending.delete(id);
          reject(String(error));
        }
      });
    },
    settle(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    dispatch(event, payload) {
      const handlers = shell.handlers.get(event);
      if (!handlers) return;
      for (const handler of [...handlers.values()]) {
        try { handler({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, "__shell", { value: shell, enumerable: false, configurable: false, writable: false });
})();)js";
}

}  // namespace tavrin

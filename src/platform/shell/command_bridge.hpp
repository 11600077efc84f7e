#pragma once
// The back-end side of the page bridge: a page message {"id", "cmd", "args"}
// is checked against the page grant, routed to a component command of the
// shell or to the program's command handler, and answered exactly once. Also
// keeps the pages' event subscriptions. No toolkit here: the webview hands
// messages in and runs the scripts this produces.
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "config/page_grant.hpp"
#include "platform/command_call.hpp"
#include "platform/shell_handle.hpp"

namespace tavrin {

// Where a call comes from.
struct CallSource {
  std::string window;  // label of the calling window
  PageOrigin origin;
};

class CommandBridge {
 public:
  using Routine = std::function<void(CommandCall& call, const CallSource& source)>;
  using CommandHandler = std::function<bool(CommandCall& call)>;

  CommandBridge(PageGrant grant, ShellHandle app);

  // A component command ("component:command") of the shell.
  void add_command(std::string name, Routine routine);
  void set_command_handler(CommandHandler handler);

  // Checks and routes one call; settle is called once (here or later, from any thread).
  void route(const CallSource& source, std::string name, nlohmann::json args, CommandCall::Settle settle);

  // A raw page message; answers with the script that settles the call in the page.
  // A message without an integer id is dropped.
  void handle_message(const CallSource& source, std::string_view text,
                      std::function<void(std::string script)> run_in_page);

  // Subscriptions by window: event:listen / event:unlisten, and their end when a page is left.
  bool has_listeners(std::string_view window, std::string_view event) const;
  void clear_listeners(std::string_view window);

  const PageGrant& grant() const { return grant_; }

 private:
  void add_core_commands();

  PageGrant grant_;
  ShellHandle app_;
  std::map<std::string, Routine, std::less<>> commands_;
  CommandHandler handler_;
  mutable std::mutex mutex_;
  // window -> event -> handler ids
  std::map<std::string, std::map<std::string, std::set<long long>, std::less<>>, std::less<>> listeners_;
};

// The page-side script that settles call `id`: __shell.settle(id, ok, value).
std::string settle_script(long long id, bool ok, const nlohmann::ordered_json& value);
// The page-side script that delivers an event: __shell.dispatch(event, payload).
std::string dispatch_script(std::string_view event, const nlohmann::json& payload);
// The script added at document start to the top frame: defines window.__shell.
std::string_view bridge_script();

}  // namespace tavrin

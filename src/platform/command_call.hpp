#pragma once
// One command call of the page: its name, its JSON arguments, the application
// handle, and an answer that takes exactly one reply.
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/shell_handle.hpp"

namespace tavrin {

class CommandCall {
 public:
  // ok true: resolve with value; ok false: reject with value (an error text as a JSON string).
  // Answers keep their members in the order written (records are read by the page in that order).
  using Settle = std::function<void(bool ok, nlohmann::ordered_json value)>;

  CommandCall(std::string name, nlohmann::json args, ShellHandle app, Settle settle);

  const std::string& name() const { return name_; }
  const nlohmann::json& args() const { return args_; }
  // CommandBridge::arg("app").
  const ShellHandle& app() const { return app_; }

  // The first reply wins; later ones are dropped.
  void respond(nlohmann::ordered_json value);
  void reject(const std::string& text);
  bool answered() const;

 private:
  struct Answer {
    Settle settle;
    std::atomic<bool> done{false};
  };
  std::string name_;
  nlohmann::json args_;
  ShellHandle app_;
  std::shared_ptr<Answer> answer_;
};

// CommandBridge::spawn_command: runs the command routine in a task of its own
// on the runtime; the call is answered by the routine.
void spawn_command(CommandCall call, std::function<void(CommandCall)> routine);

}  // namespace tavrin

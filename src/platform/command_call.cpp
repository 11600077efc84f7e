/*
 * Carries a page call whose copies share one answer, so a reply through one copy settles it for
 * all.
 */
#include "platform/command_call.hpp"

#include "platform/task_runtime.hpp"

namespace tavrin {

CommandCall::CommandCall(std::string name, nlohmann::json args, ShellHandle app, Settle settle)
    : name_(std::move(name)), args_(std::move(args)), app_(std::move(app)), answer_(std::make_shared<Answer>()) {
  answer_->settle = std::move(settle);
}

void CommandCall::respond(nlohmann::ordered_json value) {
  // exchange returns the old value, so of two replies racing on different threads only one sees
  // false and settles.
  if (!answer_->done.exchange(true)) answer_->settle(true, std::move(value));
}

void CommandCall::reject(const std::string& text) {
  if (!answer_->done.exchange(true)) answer_->settle(false, nlohmann::ordered_json(text));
}

bool CommandCall::answered() const { return answer_->done.load(); }

void spawn_command(CommandCall call, std::function<void(CommandCall)> routine) {
  // Fetched before the next line moves call, and its handle, into the task.
  TaskRuntime& runtime = call.app().runtime();
  runtime.spawn([call = std::move(call), routine = std::move(routine)]() mutable { routine(std::move(call)); });
}

}  // namespace tavrin

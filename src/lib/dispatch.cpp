/*
 * Routes a page call by its name. The language and path-scan commands are answered before dispatch
 * returns, while the four install and update commands are moved into tasks that answer later. An
 * unknown name leaves the call untouched for the caller.
 */
#include "lib/dispatch.hpp"

#include "commands/install.hpp"
#include "commands/update.hpp"
#include "core/scan.hpp"
#include "platform/task_runtime.hpp"
#include "platform/ui_language.hpp"

namespace tavrin {

bool is_japanese_locale() {
  std::string language = UiLanguage::first_preferred().value_or("");
  // With no separator the whole tag is kept. "ja-JP" and "JA_jp" both end as "ja"; no preferred
  // language gives an empty tag, hence English.
  std::string primary = language.substr(0, language.find_first_of("-_"));
  for (auto& c : primary)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return primary == "ja";
}

void app_language(CommandCall& call) { call.respond(is_japanese_locale() ? "ja" : "en"); }

namespace {

void scan_command(CommandCall& call) {
  auto result = scan_mt5_paths();
  if (result) {
    call.respond(to_json(*result));
  } else {
    call.reject(result.error());
  }
}

// A task command whose routine throws is rejected with the exception's text,
// so that the page's call never stays unanswered.
std::function<void(CommandCall)> answered(void (*routine)(CommandCall)) {
  return [routine](CommandCall call) {
    // If the routine had already replied before it threw, the rejection below is dropped.
    CommandCall kept = call;  // shares the answer with the moved call
    try {
      routine(std::move(call));
    } catch (...) {
      kept.reject(exception_text(std::current_exception()));
    }
  };
}

}  // namespace

bool dispatch_command(CommandCall& call) {
  // Refers into call, so name must not be read once a branch has moved the call away.
  const std::string& name = call.name();
  if (name == "app_language") {
    app_language(call);
  } else if (name == "scan_mt5_paths") {
    scan_command(call);
  } else if (name == "install_ex5") {
    spawn_command(std::move(call), answered(install_ex5));
  } else if (name == "force_check_update") {
    spawn_command(std::move(call), answered(force_check_update));
  } else if (name == "check_app_update") {
    spawn_command(std::move(call), answered(check_app_update));
  } else if (name == "install_app_update") {
    spawn_command(std::move(call), answered(install_app_update));
  } else {
    return false;
  }
  return true;
}

}  // namespace tavrin

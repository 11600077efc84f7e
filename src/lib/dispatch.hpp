#pragma once
// The page's six commands, and the language choice.
#include "platform/command_call.hpp"

namespace tavrin {

// Takes a call of one of the six commands over (answering it now, or from a
// task of its own) and answers true; any other name: false, unanswered.
bool dispatch_command(CommandCall& call);

// Japanese when the first preferred user-interface language's primary subtag is "ja".
bool is_japanese_locale();

// The JSON string "ja" or "en", decided anew on each call.
void app_language(CommandCall& call);

}  // namespace tavrin

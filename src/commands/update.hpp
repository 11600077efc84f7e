#pragma once
// The page's update commands; each runs in a task of its own and answers the call once.
#include "platform/command_call.hpp"

namespace tavrin {

// JSON null, or rejects with the Expert Advisor update routine's error text.
void force_check_update(CommandCall call);

// JSON false (no newer release) or true; no answer when the process ended with the installer's start.
void install_app_update(CommandCall call);

// JSON null, or the newer release's version text.
void check_app_update(CommandCall call);

}  // namespace tavrin

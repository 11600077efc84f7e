/*
 * Turns the results of the update routines into answers to the page, an error text becoming a
 * rejection.
 */
#include "commands/update.hpp"

#include "core/app_update.hpp"
#include "core/updater.hpp"

namespace tavrin {

// Null says only that the check finished, also when nothing was newer.
void force_check_update(CommandCall call) {
  if (auto checked = check_ea_update(call.app()); !checked) {
    call.reject(checked.error());
    return;
  }
  call.respond(nullptr);
}

void install_app_update(CommandCall call) {
  auto installed = install_available_app_update(call.app());
  if (!installed) {
    call.reject(installed.error());
    return;
  }
  call.respond(*installed);
}

void check_app_update(CommandCall call) {
  auto found = find_available_app_update(call.app());
  if (!found) {
    call.reject(found.error());
    return;
  }
  // The outer layer holds the error, the inner one whether a release exists.
  if (!*found) {
    call.respond(nullptr);
    return;
  }
  call.respond(**found);
}

}  // namespace tavrin

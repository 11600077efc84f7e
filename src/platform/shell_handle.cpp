#include "platform/shell_handle.hpp"

#include "platform/settings_store.hpp"

namespace tavrin {

void ShellHandle::exit(int code) const {
  // Before the final save: a start that comes during it must not be taken
  // over by an instance that is about to end.
  parts_->host->begin_exit();
  parts_->stores->save_all();
  parts_->host->exit(code);
}

}  // namespace tavrin

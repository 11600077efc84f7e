#include "platform/shell_handle.hpp"

#include "platform/settings_store.hpp"

namespace tavrin {

void ShellHandle::exit(int code) const {
  parts_->stores->save_all();
  parts_->host->exit(code);
}

}  // namespace tavrin

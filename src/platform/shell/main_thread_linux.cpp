#include <future>
#include <glib.h>
#include <thread>

#include "platform/shell/main_thread.hpp"

namespace tavrin::main_thread {

namespace {
std::thread::id main_id;
}

void adopt() { main_id = std::this_thread::get_id(); }

bool is_current() { return std::this_thread::get_id() == main_id; }

void post(std::function<void()> fn) {
  // An idle source on the default context always defers to the loop, also
  // before the loop runs (g_main_context_invoke could run it on this thread).
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run(std::function<void()> fn) {
  if (is_current()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

void run_and_wait(std::function<void()> fn) {
  if (is_current()) return fn();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  finished.wait();
}

}  // namespace tavrin::main_thread

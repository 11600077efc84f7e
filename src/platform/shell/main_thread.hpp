#pragma once
// The GTK main thread: work from other threads is posted to it.
#include <functional>

namespace tavrin::main_thread {

// Makes the calling thread the main thread (the one that runs the loop).
void adopt();
bool is_current();
// Runs fn now when on the main thread, else queues it for the loop.
void run(std::function<void()> fn);
// Always queues fn for the loop.
void post(std::function<void()> fn);
// Runs fn on the main thread and returns when it has run.
void run_and_wait(std::function<void()> fn);

}  // namespace tavrin::main_thread

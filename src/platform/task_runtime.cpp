#include "platform/task_runtime.hpp"

namespace tavrin {

namespace {
// An idle worker waits this long for another job before it ends.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(30);
// The pool whose job this thread is running, if any.
thread_local const void* current_pool = nullptr;
}  // namespace

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

TaskRuntime::TaskRuntime(unsigned scheduler_threads) {
  work_.emplace(asio::make_work_guard(*io_));
  for (unsigned i = 0; i < std::max(1u, scheduler_threads); ++i) {
    scheduler_.emplace_back([context = io_] { context->run(); });
  }
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::stop() {
  std::call_once(stopped_, [this] {
    {
      std::unique_lock lock(pool_->mutex);
      pool_->stopping = true;
      pool_->jobs.clear();
      pool_->wake.notify_all();
      // A running job may still post its result to the scheduler, so the scheduler outlives it.
      // The last owner may be a job of this very runtime; that one is not waited for.
      const unsigned self = current_pool == pool_.get() ? 1 : 0;
      pool_->done.wait(lock, [&] { return pool_->active == self; });
    }
    work_.reset();
    io_->stop();
    for (auto& t : scheduler_) {
      // The last owner may also be a coroutine finishing on the scheduler itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  });
  // Outside the once-only part: destroying a waiting task may release the
  // last owner of this runtime, whose destructor calls stop() again.
  std::shared_ptr<Context> context;
  {
    std::lock_guard lock(spawn_mutex_);
    if (dropped_) return;
    dropped_ = true;
    context = io_;
  }
  context->drop_pending();
  // `this` may be gone now.
}

void TaskRuntime::spawn(std::function<void()> job) {
  std::lock_guard lock(pool_->mutex);
  if (pool_->stopping) return;
  pool_->jobs.push_back(std::move(job));
  // Never queue a job behind a busy worker: start a new one unless an idle one will take it.
  if (pool_->idle >= pool_->jobs.size()) {
    pool_->wake.notify_one();
    return;
  }
  std::thread([pool = pool_] { worker_loop(pool); }).detach();
}

void TaskRuntime::worker_loop(std::shared_ptr<Pool> pool) {
  std::unique_lock lock(pool->mutex);
  while (true) {
    if (pool->jobs.empty()) {
      if (pool->stopping) break;
      ++pool->idle;
      bool woke = pool->wake.wait_for(lock, kIdleWorkerLifetime, [&] { return !pool->jobs.empty() || pool->stopping; });
      --pool->idle;
      if (!woke || pool->jobs.empty()) break;
      continue;
    }
    auto job = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    ++pool->active;
    current_pool = pool.get();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A task's failure ends that task only.
    }
    job = nullptr;
    lock.lock();
    current_pool = nullptr;
    if (--pool->active <= 1) pool->done.notify_all();
  }
}

void TaskRuntime::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(spawn_mutex_);
  // A task spawned after the stop would wait for ever, holding what it owns.
  if (dropped_) return;
  asio::co_spawn(*io_, std::move(task), asio::detached);
}

asio::awaitable<void> TaskRuntime::sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavrin

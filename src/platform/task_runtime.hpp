#pragma once
// The async runtime: blocking tasks on a worker pool that never queues a task
// behind a busy worker, and coroutine tasks with a timer that holds no thread
// while waiting.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrin {

class TaskRuntime {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit TaskRuntime(unsigned scheduler_threads = 2);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs a blocking job on a worker thread of its own (an idle one is reused).
  void spawn(std::function<void()> job);

  // Starts a coroutine task, detached.
  void spawn(asio::awaitable<void> task);

  // Waits on the runtime's timer; the waiting task holds no thread.
  asio::awaitable<void> sleep(Duration duration);

  // Runs a blocking function on a worker and resumes the coroutine with its result.
  template <class F>
  auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>>;

  asio::io_context& context() { return io_; }

 private:
  void worker_loop();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> scheduler_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  unsigned idle_ = 0;
  unsigned workers_ = 0;
  bool stopping_ = false;
  std::condition_variable all_done_;
};

template <class F>
auto TaskRuntime::blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  // The worker posts completion back onto the scheduler, which resumes the coroutine.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
      [this, executor, fn = std::move(fn)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        spawn([executor, fn = std::move(fn), shared]() mutable {
          std::exception_ptr error;
          std::optional<R> result;
          try {
            result.emplace(fn());
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(executor, [shared, error, result = std::move(result)]() mutable {
            (*shared)(error, std::move(result));
          });
        });
      },
      asio::use_awaitable)
      .value();
}

}  // namespace tavrin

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
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrin {

// The text of a task's exception, reported like the failure of its step.
std::string exception_text(std::exception_ptr error);

class TaskRuntime {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit TaskRuntime(unsigned scheduler_threads = 2);
  // Drops the jobs not yet started, waits for those running, then stops the
  // scheduler: coroutine tasks still waiting never resume, and are destroyed
  // with what they hold (a task may hold the handle that owns this runtime).
  // Later spawns are dropped. Idempotent; the destructor stops too.
  void stop();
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

  asio::io_context& context() { return *io_; }

 private:
  // The scheduler, which can destroy its waiting tasks without running them.
  struct Context : asio::io_context {
    void drop_pending() { shutdown(); }
  };

  // Shared with the workers, which may outlive the runtime while they finish a job.
  struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::condition_variable done;
    unsigned idle = 0;
    unsigned active = 0;
    bool stopping = false;
  };
  std::once_flag stopped_;
  static void worker_loop(std::shared_ptr<Pool> pool);

  // Shared so that it outlives a stop() that releases the runtime's last owner.
  std::shared_ptr<Context> io_ = std::make_shared<Context>();
  std::mutex spawn_mutex_;
  bool dropped_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> scheduler_;
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

template <class F>
auto TaskRuntime::blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  // The worker posts completion back onto the scheduler, which resumes the coroutine.
  std::optional<R> result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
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
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace tavrin

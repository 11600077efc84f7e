#include "platform/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>

#include "support/util.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TaskRuntime, ABlockedTaskNeverDelaysAnother) {
  TaskRuntime runtime;
  // Each job waits for all the others: they finish only if all run at once.
  constexpr int kJobs = 16;
  std::latch all_running(kJobs);
  std::promise<void> done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    runtime.spawn([&] {
      all_running.arrive_and_wait();
      if (++finished == kJobs) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskRuntime, SleepingTasksHoldNoThread) {
  TaskRuntime runtime;
  int before = thread_count();
  std::atomic<int> asleep{0}, woke{0};
  for (int i = 0; i < 200; ++i) {
    runtime.spawn([](TaskRuntime& rt, std::atomic<int>& asleep, std::atomic<int>& woke) -> asio::awaitable<void> {
      ++asleep;
      co_await rt.sleep(500ms);
      ++woke;
    }(runtime, asleep, woke));
  }
  // Counted once every task has gone to sleep, not after a guessed time.
  ASSERT_TRUE(test::eventually([&] { return asleep == 200; })) << asleep;
  EXPECT_LE(thread_count(), before + 1) << woke << " had woken";
  EXPECT_TRUE(test::eventually([&] { return woke == 200; })) << woke;
}

TEST(TaskRuntime, BlockingStepsResumeTheCoroutineWithTheirResult) {
  TaskRuntime runtime;
  std::promise<int> result;
  runtime.spawn([](TaskRuntime& rt, std::promise<int>& out) -> asio::awaitable<void> {
    int a = co_await rt.blocking([] { return 20; });
    int b = co_await rt.blocking([] { return 22; });
    out.set_value(a + b);
  }(runtime, result));
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), 42);
}

TEST(TaskRuntime, StopDestroysWaitingTasksAndWhatTheyHold) {
  // A waiting task that owns its own runtime, as the background task does
  // through the application handle: the stop must break that cycle.
  auto runtime = std::make_shared<TaskRuntime>();
  std::weak_ptr<TaskRuntime> weak = runtime;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> weak_held = held;
  std::promise<void> waiting;
  std::atomic<bool> resumed{false};
  runtime->spawn([](std::shared_ptr<TaskRuntime> rt, [[maybe_unused]] std::shared_ptr<int> held, std::promise<void>& waiting,
                    std::atomic<bool>& resumed) -> asio::awaitable<void> {
    waiting.set_value();
    try {
      co_await rt->sleep(1h);
    } catch (...) {
    }
    resumed = true;
  }(runtime, std::move(held), waiting, resumed));
  waiting.get_future().wait();
  runtime->stop();
  EXPECT_TRUE(weak_held.expired());
  EXPECT_FALSE(resumed);
  // Spawned after the stop: dropped at once, not kept waiting.
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> weak_late = late;
  runtime->spawn([](std::shared_ptr<int>) -> asio::awaitable<void> { co_return; }(std::move(late)));
  EXPECT_TRUE(weak_late.expired());
  runtime.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(TaskRuntime, AStopThatReleasesTheLastOwnerEndsCleanly) {
  // Only the waiting task owns the runtime when it is stopped.
  auto runtime = std::make_shared<TaskRuntime>();
  TaskRuntime* raw = runtime.get();
  std::weak_ptr<TaskRuntime> weak = runtime;
  std::promise<void> waiting;
  runtime->spawn([](std::shared_ptr<TaskRuntime> rt, std::promise<void>& waiting) -> asio::awaitable<void> {
    waiting.set_value();
    co_await rt->sleep(1h);
  }(std::move(runtime), waiting));
  waiting.get_future().wait();
  raw->stop();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tavrin

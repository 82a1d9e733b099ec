/*
 * Tests the async runtime: tasks started with `spawn_task` and controlled through a `TaskHandle`,
 * jobs handed to a blocking pool with `run_blocking`, the FIFO `AsyncMutex`, and `PeriodicTimer`
 * schedules. Tasks run on runtime threads while the test thread watches them. State crosses
 * between the two through atomics, promises and shared_ptr-owned objects, so the tasks can outlive
 * the test's locals. `wait_until` and `Gate` put a time limit on every wait, so a runtime fault
 * shows up as a failed expectation rather than a hung test. `sleep_for` gives each test a
 * suspension point where abort can take effect.
 */
#include "casement/runtime.hpp"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace casement {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound for every wait in this file; the tests expect success well before it runs out.
constexpr auto kPatience = 10s;

// Polls every 1 ms. `done` is checked before the deadline, so a condition that is already true
// returns true even with a zero timeout; false means the deadline passed while `done` stayed
// false.
bool wait_until(const std::function<bool()>& done, Clock::duration timeout = kPatience) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The timer is bound to the calling coroutine's own executor, so the wait happens on the runtime
// and is the point where an aborted task stops.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A latch for blocking jobs that also lets tests open it by hand; waits are bounded so a
// fault shows as a failed expectation, not a hung test.
class Gate {
 public:
  // `needed` is the number of arrivals that releases every waiter.
  explicit Gate(int needed) : needed_(needed) {}

  // Counts an arrival without blocking; the last arrival wakes all waiters.
  void arrive() {
    std::lock_guard lock(mutex_);
    if (++arrived_ >= needed_) cv_.notify_all();
  }

  // Counts itself, then blocks until the count reaches `needed`. Returns false only if `kPatience`
  // runs out first.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= needed_) cv_.notify_all();
    return cv_.wait_for(lock, kPatience, [&] { return arrived_ >= needed_; });
  }

  // Forces the count to `needed`, releasing all current and later waiters however many have
  // arrived.
  void open() {
    std::lock_guard lock(mutex_);
    arrived_ = needed_;
    cv_.notify_all();
  }

  // Blocks without counting as an arrival.
  bool wait_open() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return arrived_ >= needed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int needed_;
};

// Shared between the test thread and a task's runtime thread, hence atomic.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> after_wait{false};
};

// A task parked on a one-hour timer; `after_wait` is set only if the wait completes.
TaskHandle spawn_parked(const std::shared_ptr<Probe>& probe) {
  // The task captures the probe's shared_ptr, so the probe stays alive for as long as the
  // coroutine does.
  return spawn_task([probe]() -> asio::awaitable<void> {
    probe->started = true;
    co_await sleep_for(1h);
    probe->after_wait = true;
  });
}

// ---- tasks ----

TEST(TaskHandleTest, AbortEndsTaskAtItsSuspensionPoint) {
  auto probe = std::make_shared<Probe>();
  TaskHandle handle = spawn_parked(probe);
  // Waiting for `started` makes sure the abort reaches the task while it is parked in the one-hour
  // sleep.
  ASSERT_TRUE(wait_until([&] { return probe->started.load(); }));
  EXPECT_FALSE(handle.finished());

  handle.abort();
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  // Still false: the hour-long wait never completed, so the code after it never ran.
  EXPECT_FALSE(probe->after_wait);
}

TEST(TaskHandleTest, AbortBeforeTheTaskRunsStopsItAtItsFirstWait) {
  auto probe = std::make_shared<Probe>();
  TaskHandle handle = spawn_parked(probe);
  // Issued right after the spawn, possibly before the task's first step; the task must still end
  // without completing its wait.
  abort_task(handle);
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_FALSE(probe->after_wait);
}

TEST(TaskHandleTest, AbortIsSafeFromManyThreadsRepeatedlyAndAfterTheEnd) {
  auto probe = std::make_shared<Probe>();
  TaskHandle handle = spawn_parked(probe);
  ASSERT_TRUE(wait_until([&] { return probe->started.load(); }));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread aborts through its own copy of the handle (`mutable` lets it call on that copy);
    // the four threads make 200 abort calls on one task in all.
    threads.emplace_back([handle]() mutable {
      for (int i = 0; i < 50; ++i) handle.abort();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  // Aborting a task that has already finished must do nothing.
  handle.abort();
  handle.abort();
  EXPECT_FALSE(probe->after_wait);

  // A task that ended by itself, and an empty handle.
  TaskHandle done = spawn_task([]() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(wait_until([&] { return done.finished(); }));
  done.abort();
  // A default-constructed handle counts as finished and accepts `abort`.
  TaskHandle none;
  none.abort();
  EXPECT_TRUE(none.finished());
}

TEST(TaskHandleTest, LettingGoOfTheHandleLetsTheTaskRunOn) {
  // Each way of letting go must leave the local handle empty without aborting the task, which then
  // finishes its 30 ms sleep.
  const std::vector<std::pair<const char*, std::function<void(TaskHandle&)>>> ways = {
      {"release", [](TaskHandle& h) { h.release(); }},
      {"release_task_handle", [](TaskHandle& h) { release_task_handle(std::move(h)); }},
      {"drop", [](TaskHandle& h) { TaskHandle gone = std::move(h); }},
  };
  for (const auto& [name, let_go] : ways) {
    SCOPED_TRACE(name);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    TaskHandle handle = spawn_task([done]() -> asio::awaitable<void> {
      co_await sleep_for(30ms);
      done->set_value();
    });
    let_go(handle);
    EXPECT_TRUE(handle.empty());
    // The future becomes ready only if the task ran to `set_value`, which shows it was not
    // cancelled.
    EXPECT_EQ(finished.wait_for(kPatience), std::future_status::ready);
  }
}

TEST(TaskHandleTest, AnExceptionEscapingATaskEndsThatTaskOnly) {
  std::promise<std::string> failed;
  auto failed_text = failed.get_future();
  // The second argument receives the exception that escapes the coroutine.
  TaskHandle handle = spawn_task(
      []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
      },
      [&failed](std::exception_ptr error) {
        try {
          // Rethrown only to read its message.
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          failed.set_value(e.what());
        }
      });
  ASSERT_EQ(failed_text.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(failed_text.get(), "boom");
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  // One that throws something else, with no one to tell: logged, and the run time goes on.
  spawn_task([]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw 42;
  });
  std::atomic<int> later{0};
  for (int i = 0; i < 8; ++i) {
    spawn_task([&later]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      ++later;
    });
  }
  EXPECT_TRUE(wait_until([&] { return later == 8; }));
}

// ---- run_blocking ----

struct BlockingResults {
  // Filled inside the task, then moved to the test thread through the promise.
  int number = 0;
  std::unique_ptr<int> owned;
  std::string text;
  bool void_ran = false;
  std::string error;
  std::thread::id job_thread;
  std::thread::id resumed_thread;
};

TEST(RunBlockingTest, GivesBackResultsAndErrorsOfTheJob) {
  auto out = std::make_shared<std::promise<BlockingResults>>();
  auto results = out->get_future();
  spawn_task([out]() -> asio::awaitable<void> {
    BlockingResults r;
    // `run_blocking` hands the job's return value back at the `co_await`.
    r.number = co_await run_blocking([] { return 42; });
    // A move-only result comes through as well.
    r.owned = co_await run_blocking([] { return std::make_unique<int>(7); });
    // Capturing jobs are named first: GCC 12 destroys closure temporaries in a co_await twice.
    auto give_text = [s = std::string("moved in")]() mutable { return std::move(s); };
    r.text = co_await run_blocking(std::move(give_text));
    // Capturing `r` by reference works because the coroutine frame stays suspended until the job
    // finishes.
    co_await run_blocking([&r] {
      r.void_ran = true;
      r.job_thread = std::this_thread::get_id();
    });
    r.resumed_thread = std::this_thread::get_id();
    try {
      // An exception thrown by the job is rethrown at the `co_await` in the task.
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      r.error = e.what();
    }
    out->set_value(std::move(r));
  });
  ASSERT_EQ(results.wait_for(kPatience), std::future_status::ready);
  BlockingResults r = results.get();
  EXPECT_EQ(r.number, 42);
  ASSERT_TRUE(r.owned);
  EXPECT_EQ(*r.owned, 7);
  EXPECT_EQ(r.text, "moved in");
  EXPECT_TRUE(r.void_ran);
  EXPECT_EQ(r.error, "disk gone");
  // The job runs on the blocking pool; the task carries on back on the run time.
  EXPECT_NE(r.job_thread, r.resumed_thread);
}

TEST(RunBlockingTest, WaitingTasksHoldNoWorkerThread) {
  // All blocking jobs must be inside the gate at once, together with a plain task that only
  // gets there if a worker is free. Callers that held their worker would starve it.
  constexpr int kJobs = 15;
  // The gate needs kJobs + 1 = 16 arrivals: the 15 blocking jobs plus the plain task's `arrive`.
  auto gate = std::make_shared<Gate>(kJobs + 1);
  auto opened = std::make_shared<std::atomic<int>>(0);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kJobs; ++i) {
    tasks.push_back(spawn_task([gate, opened]() -> asio::awaitable<void> {
      auto wait_in_gate = [gate] { return gate->arrive_and_wait(); };
      // `opened` counts only the jobs whose gate wait did not time out, so reaching 15 shows that
      // the last arrival released them all.
      if (co_await run_blocking(std::move(wait_in_gate))) ++*opened;
    }));
  }
  // The 20 ms sleep lets the jobs reach the gate first; this task's arrival releases them.
  tasks.push_back(spawn_task([gate]() -> asio::awaitable<void> {
    co_await sleep_for(20ms);
    gate->arrive();
  }));
  for (auto& t : tasks) EXPECT_TRUE(wait_until([&] { return t.finished(); }));
  EXPECT_EQ(opened->load(), kJobs);
}

TEST(RunBlockingTest, AbortEndsTheWaitWhileTheJobRunsOn) {
  auto gate = std::make_shared<Gate>(1);
  auto job_started = std::make_shared<std::atomic<bool>>(false);
  auto job_done = std::make_shared<std::atomic<bool>>(false);
  auto after_wait = std::make_shared<std::atomic<bool>>(false);
  TaskHandle handle = spawn_task([=]() -> asio::awaitable<void> {
    // The job captures shared_ptrs by value, so it keeps working on live objects after the aborted
    // task's frame is gone.
    auto job = [=] {
      *job_started = true;
      gate->wait_open();
      *job_done = true;
      return std::make_unique<int>(1);
    };
    auto result = co_await run_blocking(std::move(job));
    *after_wait = true;
  });
  ASSERT_TRUE(wait_until([&] { return job_started->load(); }));

  // The abort arrives while the task is suspended in `run_blocking` and its job is blocked in the
  // gate.
  handle.abort();
  // The task ends while its job is still held in the gate.
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_FALSE(job_done->load());

  // Opening the gate lets the orphaned job finish; its `unique_ptr` result has no one waiting for
  // it.
  gate->open();
  EXPECT_TRUE(wait_until([&] { return job_done->load(); }));
  // Gives a task that was wrongly resumed time to set `after_wait` before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(after_wait->load());
}

// ---- AsyncMutex ----

// Takes the lock from a task and hands the guard to the test thread.
AsyncMutex::Guard take_lock(AsyncMutex& mutex) {
  auto out = std::make_shared<std::promise<AsyncMutex::Guard>>();
  auto guard = out->get_future();
  // The mutex is captured by reference, so the caller must keep it alive until the lock is
  // granted; the guard is moved out through the promise.
  spawn_task([&mutex, out]() -> asio::awaitable<void> { out->set_value(co_await mutex.lock()); });
  // On timeout, records a failure and returns an empty guard rather than blocking forever.
  if (guard.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "lock not granted";
    return {};
  }
  return guard.get();
}

TEST(AsyncMutexTest, OneHolderAtATimeAmongManyTasks) {
  // 40 tasks of 25 rounds each make 1000 increments.
  constexpr int kTasks = 40;
  constexpr int kRounds = 25;
  struct Shared {
    AsyncMutex mutex;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    int counter = 0;  // guarded by `mutex` alone
  };
  auto shared = std::make_shared<Shared>();
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(spawn_task([shared]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        AsyncMutex::Guard guard = co_await shared->mutex.lock();
        // `exchange` returns true if another holder was already inside, which counts as an
        // overlap.
        if (shared->inside.exchange(true)) ++shared->overlaps;
        // The read and the write are split by a suspension (1 ms every third round, 0 ms
        // otherwise). Without mutual exclusion, updates would be lost and the counter would end
        // below 1000.
        const int seen = shared->counter;
        co_await sleep_for(i % 3 == 0 ? 1ms : 0ms);
        shared->counter = seen + 1;
        shared->inside = false;
      }
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(wait_until([&] { return t.finished(); }));
  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_EQ(shared->counter, kTasks * kRounds);
  // Once all tasks are done, no waiter is left queued.
  EXPECT_EQ(shared->mutex.waiting(), 0u);
}

TEST(AsyncMutexTest, WaitersGetTheLockInTheOrderTheyAskedForIt) {
  constexpr int kWaiters = 8;
  auto mutex = std::make_shared<AsyncMutex>();
  auto order = std::make_shared<std::vector<int>>();  // guarded by `mutex`
  // The test thread holds the lock first, so every spawned task has to queue.
  AsyncMutex::Guard held = take_lock(*mutex);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(spawn_task([mutex, order, i]() -> asio::awaitable<void> {
      AsyncMutex::Guard guard = co_await mutex->lock();
      order->push_back(i);
      co_await sleep_for(1ms);
    }));
    // The next waiter is spawned only once this one is queued, which fixes the order in which they
    // asked: 0 first, 7 last.
    ASSERT_TRUE(wait_until([&] { return mutex->waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Releasing through the guard hands the lock to the queue; the guard then no longer owns it.
  held.unlock();
  EXPECT_FALSE(held.owns_lock());
  for (auto& t : tasks) ASSERT_TRUE(wait_until([&] { return t.finished(); }));
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutexTest, AbortedWaiterLeavesTheQueueAndTheLockStaysUsable) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto probe = std::make_shared<Probe>();
  AsyncMutex::Guard held = take_lock(*mutex);
  TaskHandle waiter = spawn_task([mutex, probe]() -> asio::awaitable<void> {
    AsyncMutex::Guard guard = co_await mutex->lock();
    probe->after_wait = true;
  });
  // The waiter is now queued behind the held lock.
  ASSERT_TRUE(wait_until([&] { return mutex->waiting() == 1; }));

  waiter.abort();
  EXPECT_TRUE(wait_until([&] { return waiter.finished(); }));
  EXPECT_FALSE(probe->after_wait);
  // The aborted waiter takes its entry out of the queue.
  EXPECT_EQ(mutex->waiting(), 0u);

  held.unlock();
  // Succeeds only if no stale queue entry is left holding the lock.
  AsyncMutex::Guard again = take_lock(*mutex);
  EXPECT_TRUE(again.owns_lock());
}

TEST(AsyncMutexTest, AbortRacingTheHandOverLosesNoWakeUp) {
  // The holder unlocks while the first waiter is aborted; whichever wins, the second waiter
  // must get the lock and the lock must be free afterwards.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto mutex = std::make_shared<AsyncMutex>();
    AsyncMutex::Guard held = take_lock(*mutex);
    // Each waiter holds the lock only briefly, across a zero-length sleep.
    auto spawn_waiter = [&] {
      return spawn_task([mutex]() -> asio::awaitable<void> {
        AsyncMutex::Guard guard = co_await mutex->lock();
        co_await sleep_for(0ms);
      });
    };
    TaskHandle first = spawn_waiter();
    ASSERT_TRUE(wait_until([&] { return mutex->waiting() == 1; }));
    TaskHandle second = spawn_waiter();
    ASSERT_TRUE(wait_until([&] { return mutex->waiting() == 2; }));

    // The unlock runs on another thread while `first` is aborted, so the hand-over and the abort
    // race each other.
    std::thread unlocker([&] { held.unlock(); });
    first.abort();
    unlocker.join();

    ASSERT_TRUE(wait_until([&] { return first.finished() && second.finished(); }));
    // If the wake-up were lost, `second` would never finish or this lock would time out.
    AsyncMutex::Guard after = take_lock(*mutex);
    ASSERT_TRUE(after.owns_lock());
  }
}

// ---- PeriodicTimer ----

TEST(PeriodicTimerTest, FirstTickIsDueAtOnce) {
  auto ticked = std::make_shared<std::promise<void>>();
  auto first = ticked->get_future();
  TaskHandle task = spawn_task([ticked]() -> asio::awaitable<void> {
    // A one-hour period: the first tick completes at once, and the second parks the task until the
    // abort.
    PeriodicTimer timer(1h);
    co_await timer.tick();
    ticked->set_value();
    co_await timer.tick();
  });
  EXPECT_EQ(first.wait_for(kPatience), std::future_status::ready);
  task.abort();
  EXPECT_TRUE(wait_until([&] { return task.finished(); }));
}

TEST(PeriodicTimerTest, MissedTicksComeBackToBackThenTheScheduleHolds) {
  constexpr auto kPeriod = 50ms;
  constexpr int kTicks = 10;
  struct Record {
    Clock::time_point start;
    Clock::time_point work_end;
    std::vector<Clock::duration> at;  // tick k, measured from `start`
  };
  auto out = std::make_shared<std::promise<Record>>();
  auto recorded = out->get_future();
  spawn_task([out, kPeriod]() -> asio::awaitable<void> {
    Record r;
    r.start = Clock::now();
    // The schedule is set from construction: tick k is due at k × 50 ms after that.
    PeriodicTimer timer(kPeriod);
    for (int k = 0; k < kTicks; ++k) {
      co_await timer.tick();
      r.at.push_back(Clock::now() - r.start);
      if (k == 0) {
        // Work that outlasts the ticks due at 50, 100 and 150 ms.
        std::this_thread::sleep_for(180ms);
        r.work_end = Clock::now();
      }
    }
    out->set_value(std::move(r));
  });
  ASSERT_EQ(recorded.wait_for(kPatience), std::future_status::ready);
  const Record r = recorded.get();
  ASSERT_EQ(r.at.size(), static_cast<std::size_t>(kTicks));

  // No tick comes before it is due.
  for (int k = 0; k < kTicks; ++k) EXPECT_GE(r.at[k], k * kPeriod) << "tick " << k;
  // The three missed ticks are all delivered once the work ends, one right after another.
  EXPECT_GE(r.at[1], r.work_end - r.start);
  // Ticks 1 to 3, all overdue by the end of the work, must arrive within 40 ms of each other.
  EXPECT_LT(r.at[3] - r.at[1], 40ms);
  // The rest keep to the original schedule (due at 200, 250, ... ms). A schedule restarted
  // after the work would put every one of them at least 30 ms late.
  Clock::duration least_late = Clock::duration::max();
  // Lateness of each tick from 4 to 9 against k × 50 ms. Under the original schedule, at least one
  // of them must be less than 25 ms late.
  for (int k = 4; k < kTicks; ++k) least_late = std::min(least_late, r.at[k] - k * kPeriod);
  EXPECT_LT(least_late, 25ms);
}

TEST(PeriodicTimerTest, PeriodsBeyondTheClockGiveOneTickAndNoFault) {
  // Each period is longer than the clock can represent once added to the current time. For
  // example, 9'223'372'037 s is more than a signed 64-bit nanosecond count can hold, about
  // 9'223'372'036.85 s.
  const std::vector<std::pair<const char*, std::function<PeriodicTimer()>>> cases = {
      {"from_secs(UINT64_MAX)",
       [] { return PeriodicTimer::from_secs(std::numeric_limits<std::uint64_t>::max()); }},
      {"from_secs just past the clock", [] { return PeriodicTimer::from_secs(9'223'372'037); }},
      {"duration max", [] { return PeriodicTimer(Clock::duration::max()); }},
      {"duration max - 1ns", [] { return PeriodicTimer(Clock::duration::max() - 1ns); }},
      {"duration max / 2", [] { return PeriodicTimer(Clock::duration::max() / 2); }},
  };
  std::vector<std::shared_ptr<std::atomic<int>>> ticks;
  std::vector<TaskHandle> tasks;
  for (const auto& [name, make] : cases) {
    auto count = std::make_shared<std::atomic<int>>(0);
    ticks.push_back(count);
    // The factory is copied into the coroutine lambda, so it outlives this iteration's reference
    // to it.
    tasks.push_back(spawn_task([count, make = make]() -> asio::awaitable<void> {
      PeriodicTimer timer = make();
      for (;;) {
        co_await timer.tick();
        ++*count;
      }
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_TRUE(wait_until([&] { return ticks[i]->load() >= 1; }));
  }
  // A second tick would show up during this pause as a count of 2.
  std::this_thread::sleep_for(150ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    // Exactly one tick each: the first is due at once, and the overflowing period must never make
    // another due.
    EXPECT_EQ(ticks[i]->load(), 1);
    tasks[i].abort();
    EXPECT_TRUE(wait_until([&] { return tasks[i].finished(); }));
  }
}

}  // namespace
}  // namespace casement

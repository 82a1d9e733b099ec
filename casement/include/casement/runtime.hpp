// The shared asynchronous run time: worker threads for tasks, a pool for blocking work,
// task handles with abort, an asynchronous mutex and a periodic timer. Built on standalone
// Asio with C++20 coroutines.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

namespace casement {

namespace detail {
struct TaskState;
struct AsyncMutexState;
}  // namespace detail

// Created on first use; lives until the process ends (never torn down).
asio::any_io_executor runtime_executor();
asio::thread_pool& blocking_pool();

// Handle of a task on the shared run time. Dropping or releasing it lets the task run on;
// abort() ends the task at its next suspension point.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  void abort();
  void release() { state_.reset(); }
  bool finished() const;
  bool empty() const { return !state_; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` as a task of its own on the shared run time.
TaskHandle spawn_task(std::function<asio::awaitable<void>()> body);
inline void release_task_handle(TaskHandle handle) { handle.release(); }
inline void abort_task(TaskHandle& handle) { handle.abort(); }

// Runs `f` on the blocking pool; the calling task waits without holding a worker thread.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking_pool(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// One holder at a time; waiters are suspended, not blocked.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> m) : m_(std::move(m)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

   private:
    std::shared_ptr<detail::AsyncMutexState> m_;
  };

  AsyncMutex();
  asio::awaitable<Guard> lock();

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

// Ticks on a fixed schedule: the first is due at once, then one every period. Missed ticks
// are delivered at once, one after another, until the schedule has caught up. A period too
// large for the clock puts the next tick 30 years ahead.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(std::chrono::steady_clock::duration period);
  // Whole seconds as the page gives them; a count beyond the clock's range saturates.
  static PeriodicTimer from_secs(std::uint64_t secs);
  asio::awaitable<void> tick();

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  bool started_ = false;
};

}  // namespace casement

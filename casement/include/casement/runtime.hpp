// The shared asynchronous run time: worker threads for tasks, a pool for blocking work,
// task handles with abort, an asynchronous mutex and a periodic timer. Built on standalone
// Asio with C++20 coroutines.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace casement {

namespace detail {
struct TaskState;
struct AsyncMutexState;
}  // namespace detail

// Created on first use; lives until the process ends (never torn down).
asio::any_io_executor runtime_executor();
asio::thread_pool& blocking_pool();

// Handle of a task on the shared run time. Dropping or releasing it lets the task run on;
// abort() ends the task at its next suspension point. An empty handle counts as finished.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Safe from any thread, any number of times, also once the task has ended.
  void abort();
  void release() { state_.reset(); }
  bool finished() const;
  bool empty() const { return !state_; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` as a task of its own (on a strand of its own) on the shared run time.
// A task ended by abort() ends quietly; any other exception escaping `body` ends the task only:
// it is handed to `on_failure` (on the task's strand), or else logged, and the run time goes on.
TaskHandle spawn_task(std::function<asio::awaitable<void>()> body,
                      std::function<void(std::exception_ptr)> on_failure = nullptr);
inline void release_task_handle(TaskHandle handle) {
  handle.release();
}
inline void abort_task(TaskHandle& handle) {
  handle.abort();
}

namespace detail {

std::exception_ptr operation_aborted_error();

template <class... Args>
class CompletionBase {
 public:
  virtual ~CompletionBase() = default;
  // From any thread: completes the wait on its own executor, unless it has completed already.
  virtual void post_complete(Args... args) = 0;
};

// A suspended waiter's completion handler, fired exactly once on the handler's own executor,
// by whichever comes first: the awaited work or the waiter's cancellation. Waiters are
// expected on a strand, so the cancellation slot is only touched from that strand.
template <class Handler, class... Args>
class Completion final : public CompletionBase<Args...>,
                         public std::enable_shared_from_this<Completion<Handler, Args...>> {
 public:
  explicit Completion(Handler handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        handler_(std::move(handler)) {}

  // `on_cancel(*this)` runs inside the cancellation signal; it must not complete directly,
  // only through post_complete.
  template <class OnCancel>
  void connect_cancel(OnCancel on_cancel) {
    if (!slot_.is_connected()) return;
    slot_.assign([weak = this->weak_from_this(), on_cancel](asio::cancellation_type) mutable {
      if (auto self = weak.lock()) on_cancel(*self);
    });
  }

  // Deferred: from a thread of the run time the completion goes on that thread's own queue,
  // without waking another thread; from elsewhere it is an ordinary post.
  void post_complete(Args... args) override {
    asio::defer(executor_, [self = this->shared_from_this(),
                            args = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... a) { self->complete_here(std::move(a)...); }, std::move(args));
    });
  }

 private:
  void complete_here(Args... args) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    slot_.clear();
    std::move (*handler)(std::move(args)...);
  }

  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) executor_;
  asio::associated_cancellation_slot_t<Handler> slot_;
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

}  // namespace detail

namespace detail {

// Starts `job` on the blocking pool and gives the awaitable of its completion. A plain function,
// not a coroutine, so that no temporary lives across the suspension (which GCC 12 mishandles).
template <class R, class F>
asio::awaitable<void> start_blocking(const std::shared_ptr<BlockingOutcome<R>>& outcome, F&& f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [outcome, job = std::forward<F>(f)](auto handler) mutable {
        using Done = Completion<std::decay_t<decltype(handler)>, std::exception_ptr>;
        auto done = std::make_shared<Done>(std::move(handler));
        done->connect_cancel([](Done& d) { d.post_complete(operation_aborted_error()); });
        asio::post(blocking_pool(), [outcome, done, job = std::move(job)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              job();
            } else {
              outcome->value.emplace(job());
            }
          } catch (...) {
            outcome->error = std::current_exception();
          }
          done->post_complete(nullptr);
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

// Runs `f` on the blocking pool; the calling task waits without holding a worker thread.
// If the task is aborted meanwhile it ends at this wait; `f` runs on and its result is dropped.
// An exception thrown by `f` is rethrown in the calling task.
// GCC 12 destroys closure and aggregate temporaries inside a co_await expression twice: name a
// lambda that captures anything non-trivial first, then `co_await run_blocking(std::move(job))`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  const auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  co_await detail::start_blocking<R>(outcome, std::move(f));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// One holder at a time, granted in the order of the lock() calls; waiters are suspended, not
// blocked. A waiter aborted in lock() leaves its place in the queue without taking the lock.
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
    bool owns_lock() const { return static_cast<bool>(m_); }

   private:
    std::shared_ptr<detail::AsyncMutexState> m_;
  };

  AsyncMutex();
  asio::awaitable<Guard> lock();
  // How many lock() calls are queued behind the holder.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

// Ticks on a fixed schedule: the first is due at once, then one every period counted from
// construction. Missed ticks are delivered at once, one after another, until the schedule has
// caught up. A period too large for the clock puts the next tick 30 years ahead. Periods below
// one millisecond are taken as one millisecond.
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

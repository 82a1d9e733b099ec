/*
 * Sets up a process-wide Asio run time: an io_context served by at least two named worker threads,
 * plus a pool of 16 threads for blocking work, built on first use and never destroyed. Each task
 * is a coroutine spawned on its own strand. Its handle cancels it by emitting a signal on that
 * strand, and when the task ends, any failure other than cancellation is reported. AsyncMutex is a
 * first-come lock for coroutines; its queue and held flag are shared by the mutex and its guards,
 * and unlocking hands the lock directly to the next waiter. PeriodicTimer returns at once on its
 * first tick and then waits for fixed, evenly spaced deadlines.
 */
#include "casement/runtime.hpp"

#include "casement/boundary.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace casement {

namespace {

constexpr int kBlockingThreads = 16;

struct Runtime {
  explicit Runtime(int workers) : io(workers) {}

  asio::io_context io;
  // Keeps run() from returning while the queue is empty, so the workers stay up.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{kBlockingThreads};
  std::vector<std::thread> workers;
};

// A normal return from run() sets done. If a handler throws, guard_boundary catches it, done stays
// false, and the loop enters run() again.
void run_worker(asio::io_context& io) {
  pthread_setname_np(pthread_self(), "casement-rt");
  // A handler that throws leaves run(); the worker logs it and serves on.
  for (bool done = false; !done;) {
    guard_boundary("a run time handler", [&] {
      io.run();
      done = true;
    });
  }
}

Runtime& runtime() {
  // Never destroyed: tasks may still run while static objects are torn down at exit. The
  // static pointer keeps the run time reachable, so it is not reported as a leak.
  static Runtime* const instance = [] {
    // hardware_concurrency may report 0; the floor of 2 turns 0 or 1 into two workers.
    const int workers = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    auto* rt = new Runtime(workers);
    rt->workers.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
      rt->workers.emplace_back([rt] { run_worker(rt->io); });
    }
    return rt;
  }();
  return *instance;
}

// True only for an asio::system_error carrying operation_aborted, which is how a cancelled task
// ends; any other exception counts as a real failure.
bool aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// No error and cancellation are both silent. Without a handler the error goes to report_escaped,
// and a handler that throws is itself caught by guard_boundary.
void report_task_end(const std::exception_ptr& error,
                     const std::function<void(std::exception_ptr)>& on_failure) {
  if (!error || aborted(error)) return;
  if (!on_failure) return report_escaped("a task", error);
  guard_boundary("a task's failure handler", [&] { on_failure(error); });
}

}  // namespace

namespace detail {

struct TaskState {
  explicit TaskState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  asio::strand<asio::io_context::executor_type> strand;
  // Touched on the strand only.
  asio::cancellation_signal signal;
  // ended is read and written only on the strand; finished is its atomic copy, which other threads
  // read.
  bool ended = false;
  std::atomic<bool> finished{false};
};

using LockWaiter = CompletionBase<std::exception_ptr, AsyncMutex::Guard>;

struct AsyncMutexState {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<LockWaiter>> waiters;
};

std::exception_ptr operation_aborted_error() {
  return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
}

}  // namespace detail

asio::any_io_executor runtime_executor() {
  return runtime().io.get_executor();
}

asio::thread_pool& blocking_pool() {
  return runtime().blocking;
}

TaskHandle spawn_task(std::function<asio::awaitable<void>()> body,
                      std::function<void(std::exception_ptr)> on_failure) {
  // An empty body spawns nothing and yields an empty handle, which reports finished and ignores
  // abort.
  if (!body) return {};
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(runtime().io));
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state, on_failure = std::move(on_failure)](std::exception_ptr error) {
                       // Runs on the task's strand.
                       state->ended = true;
                       state->finished.store(true);
                       report_task_end(error, on_failure);
                     }));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() {
  // The atomic check is only a shortcut. The posted step checks ended again on the strand, so the
  // signal is never emitted after the task's completion handler has run.
  if (!state_ || state_->finished.load()) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->ended) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  return !state_ || state_->finished.load();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

// Not a coroutine itself: the initiation is held by Asio's own frame until the lock is granted.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Guard)>(
      [state = state_](auto handler) {
        using Waiter =
            detail::Completion<std::decay_t<decltype(handler)>, std::exception_ptr, Guard>;
        auto waiter = std::make_shared<Waiter>(std::move(handler));
        std::unique_lock lock(state->mutex);
        // The lock is granted at once only when it is free and nobody is queued; otherwise the
        // waiter joins the back of the queue.
        if (!state->held && state->waiters.empty()) {
          state->held = true;
          lock.unlock();
          waiter->post_complete(nullptr, Guard(state));
          return;
        }
        state->waiters.push_back(waiter);
        lock.unlock();
        // A waiter still queued when cancelled leaves; one already granted the lock gets it
        // and releases it at its next suspension point, so no wake-up is lost.
        waiter->connect_cancel([weak = std::weak_ptr(state)](Waiter& w) {
          // The weak pointer makes the cancel hook do nothing once the mutex state is gone. A
          // waiter no longer in the queue has already been granted the lock, so it is left alone.
          auto st = weak.lock();
          if (!st) return;
          std::unique_lock lk(st->mutex);
          auto it = std::find_if(st->waiters.begin(), st->waiters.end(),
                                 [&](const auto& q) { return q.get() == &w; });
          if (it == st->waiters.end()) return;
          st->waiters.erase(it);
          lk.unlock();
          w.post_complete(detail::operation_aborted_error(), Guard());
        });
      },
      asio::use_awaitable);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

// The lock this guard holds is released before it takes over the other guard's, so assignment
// never strands a held lock; self-assignment does nothing.
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    m_ = std::move(other.m_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!m_) return;
  // Moving m_ out first empties the guard, so a second unlock returns at once.
  std::shared_ptr<detail::AsyncMutexState> state = std::move(m_);
  std::unique_lock lock(state->mutex);
  // held becomes false only when no one waits; during a hand-off it stays true.
  if (state->waiters.empty()) {
    state->held = false;
    return;
  }
  // Hand the lock straight to the next waiter, so no newcomer can overtake it.
  std::shared_ptr<detail::LockWaiter> next = std::move(state->waiters.front());
  state->waiters.pop_front();
  lock.unlock();
  next->post_complete(nullptr, Guard(std::move(state)));
}

namespace {

using Clock = std::chrono::steady_clock;

// About thirty years; used when the next deadline would overflow the clock.
constexpr Clock::duration kFarFuture = std::chrono::seconds(86400LL * 365 * 30);

// When from + period would pass the clock's maximum, the deadline falls back to thirty years from
// now instead of overflowing.
Clock::time_point next_due(Clock::time_point from, Clock::duration period) {
  if (from.time_since_epoch() > Clock::duration::max() - period) return Clock::now() + kFarFuture;
  return from + period;
}

}  // namespace

// Periods below one millisecond, including zero and negative ones, are raised to one millisecond.
PeriodicTimer::PeriodicTimer(std::chrono::steady_clock::duration period)
    : period_(std::max<Clock::duration>(period, std::chrono::milliseconds(1))),
      next_(Clock::now()) {}

PeriodicTimer PeriodicTimer::from_secs(std::uint64_t secs) {
  using Seconds = std::chrono::duration<std::uint64_t>;
  constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  // Counts of seconds beyond what the clock's duration can hold are clamped to its maximum.
  if (secs > max_secs) return PeriodicTimer(Clock::duration::max());
  return PeriodicTimer(std::chrono::duration_cast<Clock::duration>(Seconds(secs)));
}

// The first tick returns at once. Each later tick sleeps until next_, which advances by period_
// from the previous deadline, not from the wake-up. With a 10 s period started at t0, ticks fall
// at t0, t0+10, t0+20, and so on; after a late wake, deadlines already past return at once.
asio::awaitable<void> PeriodicTimer::tick() {
  if (started_) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(next_);
    co_await timer.async_wait(asio::use_awaitable);
  }
  started_ = true;
  next_ = next_due(next_, period_);
}

}  // namespace casement

// Drives a list of steps from inside a real event loop: each step's action runs once, then its
// check is polled (from the loop) until it holds; a step that does not finish in time fails the
// test and ends the loop with 99.
#pragma once

#include <casement/backend.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::testing {

struct LoopStep {
  std::string name;
  std::function<void()> action;  // once, when the step begins
  std::function<bool()> done;    // polled until true; none: done at once
};

class LoopDriver {
 public:
  LoopDriver(casement::Backend& backend, std::vector<LoopStep> steps,
             std::chrono::seconds per_step = std::chrono::seconds(20))
      : backend_(backend), steps_(std::move(steps)), per_step_(per_step) {}

  void tick() {
    while (index_ < steps_.size()) {
      LoopStep& step = steps_[index_];
      if (!begun_) {
        begun_ = true;
        deadline_ = std::chrono::steady_clock::now() + per_step_;
        if (step.action) step.action();
      }
      if (step.done && !step.done()) {
        if (std::chrono::steady_clock::now() > deadline_) {
          ADD_FAILURE() << "timed out in step: " << step.name;
          index_ = steps_.size();
          backend_.request_exit(99);
        }
        return;
      }
      ++index_;
      begun_ = false;
    }
  }

 private:
  casement::Backend& backend_;
  std::vector<LoopStep> steps_;
  std::chrono::seconds per_step_;
  std::size_t index_ = 0;
  bool begun_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// Posts the driver's tick into the loop from a thread of its own every `period`, until the
// loop takes no more posts or the ticker goes.
class LoopTicker {
 public:
  LoopTicker(casement::Backend& backend, LoopDriver& driver,
             std::chrono::milliseconds period = std::chrono::milliseconds(5))
      : thread_([this, &backend, &driver, period] {
          while (ticking_) {
            std::this_thread::sleep_for(period);
            if (!backend.post([&driver] { driver.tick(); })) break;
          }
        }) {}
  ~LoopTicker() {
    ticking_ = false;
    thread_.join();
  }
  LoopTicker(const LoopTicker&) = delete;
  LoopTicker& operator=(const LoopTicker&) = delete;

 private:
  std::atomic<bool> ticking_{true};
  std::thread thread_;
};

}  // namespace quillmoor::testing

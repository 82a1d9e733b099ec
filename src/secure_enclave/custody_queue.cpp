#include "secure_enclave/custody_queue.hpp"

#include <casement/app.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace quillmoor {
namespace {

struct Waiting {
  CustodyCallPtr call;
  CustodyJob job;
};

// Shared by every custody command: one call at a time, in arrival order.
struct CustodyQueue {
  std::mutex mutex;
  std::deque<Waiting> waiting;
  bool busy = false;
};

CustodyQueue& custody_queue() {
  static CustodyQueue* queue = new CustodyQueue;  // outlives every caller
  return *queue;
}

void run_on_main(const casement::AppRef& app, std::function<void()> fn) {
  if (app.valid()) {
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    if (casement::post_to_event_loop(app, [shared] { (*shared)(); })) return;
    fn = std::move(*shared);
  }
  fn();
}

}  // namespace

void CustodyCall::answer(casement::Reply reply) {
  casement::answer_command(call_.answer, std::move(reply));
  CustodyQueue& queue = custody_queue();
  Waiting next;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.waiting.empty()) {
      queue.busy = false;
      return;
    }
    next = std::move(queue.waiting.front());
    queue.waiting.pop_front();
  }
  // From the loop, not from inside this call's own frame.
  run_on_main(next.call->call().page.app, [next] { next.job(next.call); });
}

void CustodyCall::on_main(std::function<void()> fn) const {
  run_on_main(call_.page.app, std::move(fn));
}

void run_in_order(casement::CommandCall call, CustodyJob job) {
  auto held = std::make_shared<CustodyCall>(std::move(call));
  CustodyQueue& queue = custody_queue();
  {
    std::lock_guard lock(queue.mutex);
    if (queue.busy) {
      queue.waiting.push_back({held, std::move(job)});
      return;
    }
    queue.busy = true;
  }
  job(held);
}

}  // namespace quillmoor

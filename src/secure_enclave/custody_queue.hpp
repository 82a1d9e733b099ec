// The seed custody commands' calls are carried out one at a time, in the order they came, and
// each is answered on the main thread. A call's keyring work runs off the main thread (the
// daemon may show an unlock prompt), so the window's loop goes on meanwhile; the next call
// starts only once the previous one has answered.
#pragma once

#include <casement/ipc.hpp>

#include <functional>
#include <memory>

namespace quillmoor {

class CustodyCall {
 public:
  explicit CustodyCall(casement::CommandCall call) : call_(std::move(call)) {}
  const casement::CommandCall& call() const { return call_; }
  casement::CommandCall& call() { return call_; }

  // Answers (call it on the main thread) and lets the next call start. Exactly once.
  void answer(casement::Reply reply);
  // Runs `fn` on the main thread; at once, on this thread, when the event loop has ended.
  void on_main(std::function<void()> fn) const;

 private:
  casement::CommandCall call_;
};

using CustodyCallPtr = std::shared_ptr<CustodyCall>;
using CustodyJob = std::function<void(const CustodyCallPtr&)>;

// Starts `job` now when no other custody call is under way, else after those before it.
// Called on the main thread, by the commands themselves.
void run_in_order(casement::CommandCall call, CustodyJob job);

}  // namespace quillmoor

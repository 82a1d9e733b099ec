#include "whip/whip.hpp"

#include <exception>
#include <utility>

namespace quillmoor {
namespace {

// Keeps the slot alive past static destruction: a task may still be using it while the
// process ends.
union ImmortalSlot {
  WhipTaskSlot slot;
  constexpr ImmortalSlot() : slot() {}
  ~ImmortalSlot() {}
};

constinit ImmortalSlot WHIP_TASK;

// Holds the slot's lock; a holder that leaves by an exception poisons it.
class SlotGuard {
 public:
  explicit SlotGuard(WhipTaskSlot& slot)
      : slot_(slot), lock_(slot.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SlotGuard() {
    if (std::uncaught_exceptions() > exceptions_) slot_.poisoned = true;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  bool poisoned() const { return slot_.poisoned; }
  std::optional<casement::TaskHandle>& task() { return slot_.task; }

 private:
  WhipTaskSlot& slot_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

// Empties the slot and stops what it held. False when the lock is poisoned.
bool stop_stored_task() {
  SlotGuard guard(whip_task_slot());
  if (guard.poisoned()) return false;
  std::optional<casement::TaskHandle> stored = std::exchange(guard.task(), std::nullopt);
  if (stored) {
    casement::abort_task(*stored);
    casement::release_task_handle(std::move(*stored));
  }
  return true;
}

}  // namespace

WhipTaskSlot& whip_task_slot() {
  return WHIP_TASK.slot;
}

asio::awaitable<void> whip_start(casement::CommandCall call) {
  casement::AppRef app = casement::command_app_ref(call);
  auto port = casement::read_command_arg<std::optional<std::uint16_t>>(call, "whip_start", "port");
  if (!port) {
    casement::answer_command(call.answer, casement::reply_error(port.error()));
    co_return;
  }
  [[maybe_unused]] std::uint16_t requested_port = port->value_or(kWhipDefaultPort);
  if (!stop_stored_task()) {
    casement::answer_command(call.answer, casement::reply_error(kWhipPoisoned));
    co_return;
  }
  app = casement::AppRef{};
  casement::answer_command(call.answer, casement::reply_error(kWhipNotEnabled));
}

asio::awaitable<void> whip_stop(casement::CommandCall call) {
  if (!stop_stored_task()) {
    casement::answer_command(call.answer, casement::reply_error(kWhipPoisoned));
    co_return;
  }
  casement::answer_command(call.answer, casement::reply_json(casement::Json(nullptr)));
}

void whip_is_running(casement::CommandCall call) {
  bool running = false;
  {
    SlotGuard guard(whip_task_slot());
    running = !guard.poisoned() && guard.task().has_value();
  }
  casement::answer_command(call.answer, casement::reply_json(casement::Json(running)));
}

}  // namespace quillmoor

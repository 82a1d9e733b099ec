// The media-ingest commands. The feature is not built in: starting always fails, and the one
// task slot stays empty.
#pragma once

#include <casement/ipc.hpp>
#include <casement/runtime.hpp>

#include <asio/awaitable.hpp>

#include <mutex>
#include <optional>

namespace quillmoor {

inline constexpr const char* kWhipNotEnabled =
    "WHIP feature not enabled. Build with --features whip";
inline constexpr const char* kWhipPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::uint16_t kWhipDefaultPort = 7890;

struct WhipTaskSlot {
  std::mutex mutex;
  bool poisoned = false;  // a holder failed inside; every later lock reports it
  std::optional<casement::TaskHandle> task;
};

// Process-wide, statically initialised and never torn down.
WhipTaskSlot& whip_task_slot();

asio::awaitable<void> whip_start(casement::CommandCall call);
asio::awaitable<void> whip_stop(casement::CommandCall call);
void whip_is_running(casement::CommandCall call);

}  // namespace quillmoor

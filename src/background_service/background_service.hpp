// The background service: its process-wide state and the four commands through which the
// page starts, re-configures, stops and queries the sync task.
#pragma once

#include <casement/ipc.hpp>
#include <casement/json.hpp>
#include <casement/runtime.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillmoor::background_service {

// What the page hands over; the texts are kept exactly as sent.
struct SyncConfig {
  std::string backend_url;
  std::string session_cookie;
  std::string user_id;
  std::uint64_t sync_interval_secs = 30;  // as sent; the task's period has a floor of its own
  bool enable_notifications = true;
};

// The stored configuration, shared by the service and every sync task.
struct SharedConfig {
  casement::AsyncMutex lock;
  std::optional<SyncConfig> config;  // under `lock`
};
using SharedConfigRef = std::shared_ptr<SharedConfig>;

struct ServiceStatus {
  bool running = false;
  std::optional<std::uint64_t> last_sync_at;
  std::uint64_t messages_sent = 0;
  std::uint64_t errors = 0;
};

// {"running":…,"last_sync_at":…,"messages_sent":…,"errors":…}, keys in this order.
casement::OrderedJson status_json(const ServiceStatus& status);

struct BackgroundServiceState {
  SharedConfigRef shared_config = std::make_shared<SharedConfig>();
  casement::AsyncMutex status_lock;
  ServiceStatus status;  // under `status_lock`
  casement::AsyncMutex task_slot_lock;
  casement::TaskHandle task_slot;  // under `task_slot_lock`; empty: no task
  std::atomic<bool> is_running{false};
  // Held for the whole of a start or a stop, so that the two never interleave and
  // `is_running`, the status and the task slot always change together.
  casement::AsyncMutex start_stop_lock;
};

// BACKGROUND_SERVICE: created on first use, never torn down.
BackgroundServiceState& background_service_state();

// The sync period for a requested interval: never below 10 s.
std::uint64_t sync_period_secs(std::uint64_t requested);

asio::awaitable<void> bg_service_start(casement::CommandCall call);
asio::awaitable<void> bg_service_update_session(casement::CommandCall call);
asio::awaitable<void> bg_service_stop(casement::CommandCall call);
asio::awaitable<void> bg_service_status(casement::CommandCall call);

}  // namespace quillmoor::background_service

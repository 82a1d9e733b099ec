#include "background_service/background_service.hpp"

#include "background_service/sync_task.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace quillmoor::background_service {
namespace {

constexpr std::uint64_t kMinPeriodSecs = 10;
constexpr std::uint64_t kDefaultIntervalSecs = 30;

void answer(casement::CommandCall& call, casement::Reply reply) {
  casement::answer_command(call.answer, std::move(reply));
}

// The five arguments in their order; the first failure is the rejection text.
casement::Expected<SyncConfig> read_sync_config(const casement::CommandCall& call,
                                                std::string_view command) {
  auto url = casement::read_command_arg<std::string>(call, command, "backendUrl");
  if (!url) return casement::Error{url.error()};
  auto cookie = casement::read_command_arg<std::string>(call, command, "sessionCookie");
  if (!cookie) return casement::Error{cookie.error()};
  auto user = casement::read_command_arg<std::string>(call, command, "userId");
  if (!user) return casement::Error{user.error()};
  auto interval =
      casement::read_command_arg<std::optional<std::uint64_t>>(call, command, "syncIntervalSecs");
  if (!interval) return casement::Error{interval.error()};
  auto notify =
      casement::read_command_arg<std::optional<bool>>(call, command, "enableNotifications");
  if (!notify) return casement::Error{notify.error()};
  SyncConfig config;
  config.backend_url = std::move(*url);
  config.session_cookie = std::move(*cookie);
  config.user_id = std::move(*user);
  config.sync_interval_secs = interval->value_or(kDefaultIntervalSecs);
  config.enable_notifications = notify->value_or(true);
  return config;
}

asio::awaitable<void> store_config(BackgroundServiceState& service, SyncConfig config) {
  casement::AsyncMutex::Guard guard = co_await service.shared_config->lock.lock();
  service.shared_config->config = std::move(config);
}

asio::awaitable<void> set_status_running(BackgroundServiceState& service, bool running) {
  casement::AsyncMutex::Guard guard = co_await service.status_lock.lock();
  service.status.running = running;
}

}  // namespace

casement::OrderedJson status_json(const ServiceStatus& status) {
  casement::OrderedJson json;
  json["running"] = status.running;
  json["last_sync_at"] = status.last_sync_at ? casement::OrderedJson(*status.last_sync_at)
                                             : casement::OrderedJson(nullptr);
  json["messages_sent"] = status.messages_sent;
  json["errors"] = status.errors;
  return json;
}

BackgroundServiceState& background_service_state() {
  // Never destroyed: a sync task may still run while static objects are torn down at exit.
  static BackgroundServiceState* const state = new BackgroundServiceState();
  return *state;
}

std::uint64_t sync_period_secs(std::uint64_t requested) {
  return std::max(requested, kMinPeriodSecs);
}

asio::awaitable<void> bg_service_start(casement::CommandCall call) {
  casement::AppRef app = casement::command_app_ref(call);
  auto read = read_sync_config(call, "bg_service_start");
  if (!read) {
    answer(call, casement::reply_error(read.error()));
    co_return;
  }
  BackgroundServiceState& service = background_service_state();
  casement::AsyncMutex::Guard serial = co_await service.start_stop_lock.lock();
  if (service.is_running.exchange(true)) {
    // Already running: the task keeps its configuration and its period.
    answer(call, casement::reply_json(casement::Json(nullptr)));
    co_return;
  }
  const std::uint64_t period = sync_period_secs(read->sync_interval_secs);
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  asio::awaitable<void> stored = store_config(service, std::move(*read));
  co_await std::move(stored);
  co_await set_status_running(service, true);

  SharedConfigRef config = service.shared_config;
  // The body runs once; it hands its reference on, so each task holds exactly one.
  casement::TaskHandle task =
      casement::spawn_task([app = casement::clone_app_ref(app), period, config]() mutable {
        return run_sync_loop(std::move(app), period, std::move(config));
      });
  {
    casement::AsyncMutex::Guard slot = co_await service.task_slot_lock.lock();
    if (!service.task_slot.empty()) {
      casement::abort_task(service.task_slot);
      casement::release_task_handle(std::move(service.task_slot));
    }
    service.task_slot = std::move(task);
  }
  answer(call, casement::reply_json(casement::Json(nullptr)));
}

asio::awaitable<void> bg_service_update_session(casement::CommandCall call) {
  auto read = read_sync_config(call, "bg_service_update_session");
  if (!read) {
    answer(call, casement::reply_error(read.error()));
    co_return;
  }
  BackgroundServiceState& service = background_service_state();
  asio::awaitable<void> stored = store_config(service, std::move(*read));
  co_await std::move(stored);
  answer(call, casement::reply_json(casement::Json(nullptr)));
}

asio::awaitable<void> bg_service_stop(casement::CommandCall call) {
  BackgroundServiceState& service = background_service_state();
  casement::AsyncMutex::Guard serial = co_await service.start_stop_lock.lock();
  service.is_running.exchange(false);
  {
    casement::AsyncMutex::Guard slot = co_await service.task_slot_lock.lock();
    casement::TaskHandle task = std::move(service.task_slot);
    service.task_slot = casement::TaskHandle();
    if (!task.empty()) {
      // Not waited for: the task ends at its next suspension point.
      casement::abort_task(task);
      casement::release_task_handle(std::move(task));
    }
  }
  co_await set_status_running(service, false);
  answer(call, casement::reply_json(casement::Json(nullptr)));
}

asio::awaitable<void> bg_service_status(casement::CommandCall call) {
  BackgroundServiceState& service = background_service_state();
  ServiceStatus copy;
  {
    casement::AsyncMutex::Guard guard = co_await service.status_lock.lock();
    copy = service.status;
  }
  answer(call, casement::reply_json(status_json(copy)));
}

}  // namespace quillmoor::background_service

// The sync task: on a fixed period it probes the backend, polls the unread counts and checks
// the pre-key stock, and reports to the pages through "quillmoor:bg-sync" events.
#pragma once

#include "background_service/background_service.hpp"

#include <casement/app.hpp>
#include <casement/plugins/notification.hpp>
#include <casement/runtime.hpp>
#include <platform/http_client.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::background_service {

struct BgSyncEvent {
  std::string event_type;
  std::string detail;
};

// {"event_type":…,"detail":…}
std::string bg_sync_event_json(const BgSyncEvent& event);

// Emits "quillmoor:bg-sync" to every listener; the result may be ignored.
casement::Expected<void> emit_bg_event(const casement::AppRef& app, BgSyncEvent event);

// Writes one line and its line break to standard error, in one write.
void print_stderr(std::string_view line);

// Where a task's lines and notifications go, and its request limits. The defaults are the
// program's; tests put their own in.
struct SyncHooks {
  std::function<void(std::string_view line)> print_line = print_stderr;
  std::function<casement::Expected<void>(const casement::AppRef&,
                                         const casement::plugins::Notification&)>
      show_notification = casement::plugins::show_notification;
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};

// The copy of the configuration that one tick works with.
struct TickConfig {
  std::string backend_url;
  std::string session_cookie;
  std::string user_id;
  bool enable_notifications = true;
};

// What a tick's requests have in common: the task's client, its limits and its hooks.
struct SyncContext {
  casement::AppRef app;
  platform::HttpClient client;
  SyncHooks hooks;
};

// Every backend request: a GET with the one header "Cookie: session=<cookie>".
platform::HttpRequest backend_request(const SyncContext& context, std::string url,
                                      const std::string& session_cookie, bool read_body);

// A request's outcome as the tick sees it: the parsed JSON body, or a failure text
// ("Request failed: …", "Status: …", "Parse error: …").
struct JsonOutcome {
  std::optional<casement::Json> json;
  std::string failure;
};
asio::awaitable<JsonOutcome> get_json(const SyncContext& context, std::string url,
                                      std::string session_cookie);

// A JSON text parsed with a nesting limit; none when it is not JSON (the reason in `error`).
std::optional<casement::Json> parse_json_body(std::string_view body, std::string& error);

// True when `body` is an object whose "one_time_pre_key_count" is an integer from 0 to 9.
bool pre_keys_low(const casement::Json& body);

// Failure text, or none when the backend answered with a 2xx status.
asio::awaitable<std::optional<std::string>> probe_backend(const SyncContext& context,
                                                          const TickConfig& config);
// True when the stock is low; a failure text when the request failed.
struct PreKeyOutcome {
  bool low = false;
  std::optional<std::string> failure;
};
asio::awaitable<PreKeyOutcome> check_pre_key_stock(const SyncContext& context,
                                                   const TickConfig& config);

// One tick with a configuration: the three steps and their events and lines.
asio::awaitable<void> run_sync_tick(const SyncContext& context, const TickConfig& config);

// The body of the sync task. Never returns by itself; ends when its task is stopped.
asio::awaitable<void> run_sync_loop(casement::AppRef app, std::uint64_t period_secs,
                                    SharedConfigRef shared_config);

// The same loop on a timer and hooks of the caller's.
asio::awaitable<void> run_sync_loop_with(casement::AppRef app, casement::PeriodicTimer timer,
                                         SharedConfigRef shared_config, SyncHooks hooks);

}  // namespace quillmoor::background_service

#include "background_service/sync_task.hpp"

#include "background_service/unread_poll.hpp"
#include "lib/http_get.hpp"

#include <platform/http_status.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <variant>

namespace quillmoor::background_service {
namespace {

constexpr std::string_view kBgSyncEvent = "quillmoor:bg-sync";
// Deeper JSON than this is not a backend's answer; it is refused before it can cost memory.
constexpr int kMaxJsonDepth = 128;
// The largest answer read; a body that goes on beyond it breaks off as a body failure.
constexpr std::size_t kMaxBody = 32u << 20;
// The probe's body means nothing; a short one is read so that its connection serves the next
// request, a longer one costs the connection instead of the reading.
constexpr std::size_t kMaxProbeBody = 64u << 10;

// How deeply arrays and objects nest in a JSON text (outside its strings); a linear scan, so
// that a hostile body is refused before any of it is built.
int json_nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

std::string bg_sync_event_json(const BgSyncEvent& event) {
  casement::OrderedJson json;
  json["event_type"] = event.event_type;
  json["detail"] = event.detail;
  return json.dump(-1, ' ', false, casement::OrderedJson::error_handler_t::replace);
}

casement::Expected<void> emit_bg_event(const casement::AppRef& app, BgSyncEvent event) {
  if (!casement::validate_event_name(kBgSyncEvent)) return casement::Error{"invalid event name"};
  return casement::emit_to_all_pages_text(app, kBgSyncEvent, bg_sync_event_json(event));
}

void print_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

platform::HttpRequest backend_request(const SyncContext& context, std::string url,
                                      const std::string& session_cookie, bool read_body) {
  platform::HttpRequest request;
  request.url = std::move(url);
  // The client refuses a value with control characters before anything is sent.
  request.headers.emplace_back("Cookie", "session=" + session_cookie);
  request.timeout = context.hooks.request_timeout;
  request.read_body = read_body;
  request.max_body_bytes = kMaxBody;
  return request;
}

std::optional<casement::Json> parse_json_body(std::string_view body, std::string& error) {
  if (json_nesting(body) > kMaxJsonDepth) {
    error = "error decoding response body: recursion limit exceeded";
    return std::nullopt;
  }
  try {
    return casement::Json::parse(body.begin(), body.end());
  } catch (const casement::Json::exception& e) {
    error = std::string("error decoding response body: ") + e.what();
  }
  return std::nullopt;
}

asio::awaitable<JsonOutcome> get_json(const SyncContext& context, std::string url,
                                      std::string session_cookie) {
  platform::HttpRequest request =
      backend_request(context, std::move(url), session_cookie, /*read_body=*/true);
  platform::HttpResult result = co_await http_get(context.client, std::move(request));
  JsonOutcome outcome;
  if (!result) {
    // A failure once the status had come broke the body off; before it, the request itself.
    const bool had_response = result.error.status != 0;
    if (had_response && !success_status(result.error.status)) {
      outcome.failure = "Status: " + platform::describe_http_status(result.error.status);
    } else {
      outcome.failure = std::string(had_response ? "Parse error: " : "Request failed: ") +
                        platform::describe_http_error(result.error);
    }
    co_return outcome;
  }
  const long status = result.response->status;
  if (!success_status(status)) {
    outcome.failure = "Status: " + platform::describe_http_status(status);
    co_return outcome;
  }
  std::string error;
  outcome.json = parse_json_body(result.response->body, error);
  if (!outcome.json) outcome.failure = "Parse error: " + error;
  co_return outcome;
}

bool pre_keys_low(const casement::Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("one_time_pre_key_count");
  if (it == body.end()) return false;
  // Non-negative integers are read as unsigned; a fraction or an exponent makes a float.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() < 10;
  return false;
}

asio::awaitable<std::optional<std::string>> probe_backend(const SyncContext& context,
                                                          const TickConfig& config) {
  platform::HttpRequest request = backend_request(context, config.backend_url + "/health",
                                                  config.session_cookie, /*read_body=*/true);
  request.max_body_bytes = kMaxProbeBody;
  platform::HttpResult result = co_await http_get(context.client, std::move(request));
  long status = 0;
  if (result) {
    status = result.response->status;
  } else if (result.error.status != 0) {
    // Only the body broke off; the status is the answer.
    status = result.error.status;
  } else {
    co_return "Backend unreachable: " + platform::describe_http_error(result.error);
  }
  if (!success_status(status)) co_return std::string("Backend health check failed");
  co_return std::nullopt;
}

asio::awaitable<PreKeyOutcome> check_pre_key_stock(const SyncContext& context,
                                                   const TickConfig& config) {
  JsonOutcome got = co_await get_json(
      context, config.backend_url + "/api/keys/bundle/" + config.user_id, config.session_cookie);
  PreKeyOutcome outcome;
  if (!got.json) {
    outcome.failure = std::move(got.failure);
  } else {
    outcome.low = pre_keys_low(*got.json);
  }
  co_return outcome;
}

asio::awaitable<void> run_sync_tick(const SyncContext& context, const TickConfig& config) {
  const SyncHooks& hooks = context.hooks;
  if (std::optional<std::string> failure = co_await probe_backend(context, config)) {
    hooks.print_line("[BG] Queue drain failed: " + *failure);
    (void)emit_bg_event(context.app, {"error", std::move(*failure)});
  }
  if (config.enable_notifications) {
    PollOutcome polled = co_await poll_unread_counts(context, config);
    if (const auto* total = std::get_if<std::uint64_t>(&polled)) {
      if (*total > 0) {
        (void)emit_bg_event(context.app,
                            {"new_messages", std::to_string(*total) + " new messages"});
      }
    } else {
      hooks.print_line("[BG] Message poll failed: " + std::get<std::string>(polled));
    }
  }
  PreKeyOutcome keys = co_await check_pre_key_stock(context, config);
  if (keys.failure) {
    hooks.print_line("[BG] Key health check failed: " + *keys.failure);
  } else if (keys.low) {
    (void)emit_bg_event(context.app, {"keys_need_refresh", "Pre-keys running low"});
  }
  (void)emit_bg_event(context.app, {"sync_complete", ""});
}

asio::awaitable<void> run_sync_loop_with(casement::AppRef app, casement::PeriodicTimer timer,
                                         SharedConfigRef shared_config, SyncHooks hooks) {
  platform::HttpClientSettings settings;
  settings.timeout = hooks.request_timeout;
  // One client for the task's life, so its connections carry over from tick to tick.
  SyncContext context{std::move(app), platform::new_http_client(settings), std::move(hooks)};
  for (;;) {
    co_await timer.tick();
    std::optional<TickConfig> copy;
    {
      casement::AsyncMutex::Guard guard = co_await shared_config->lock.lock();
      if (shared_config->config) {
        const SyncConfig& stored = *shared_config->config;
        copy = TickConfig{stored.backend_url, stored.session_cookie, stored.user_id,
                          stored.enable_notifications};
      }
    }
    if (!copy) continue;
    co_await run_sync_tick(context, *copy);
  }
}

asio::awaitable<void> run_sync_loop(casement::AppRef app, std::uint64_t period_secs,
                                    SharedConfigRef shared_config) {
  asio::awaitable<void> loop =
      run_sync_loop_with(std::move(app), casement::PeriodicTimer::from_secs(period_secs),
                         std::move(shared_config), SyncHooks{});
  co_await std::move(loop);
}

}  // namespace quillmoor::background_service

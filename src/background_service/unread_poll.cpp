#include "background_service/unread_poll.hpp"

#include <casement/runtime.hpp>

#include <limits>
#include <memory>
#include <utility>

namespace quillmoor::background_service {
namespace {

constexpr std::string_view kUnreadEvent = "quillmoor:unread-count";
constexpr const char* kIconName = "quillmoor";
constexpr const char* kGroup = "quillmoor-messages";

std::string text_or(const casement::Json& element, const char* key, const char* fallback) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::string messages(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " new message" : " new messages");
}

// What became of the notification, decided off the task's thread.
struct Shown {
  bool focused = false;
  std::optional<std::string> failure;
};

}  // namespace

UnreadCountPayload read_channel_list(const casement::Json& body) {
  UnreadCountPayload payload;
  if (!body.is_array()) return payload;
  for (const casement::Json& element : body) {
    if (!element.is_object()) continue;
    auto count = element.find("unread_count");
    // Integers from 1 up; negatives are signed, fractions and exponents floats.
    if (count == element.end() || !count->is_number_unsigned()) continue;
    const std::uint64_t n = count->get<std::uint64_t>();
    if (n == 0) continue;
    payload.channels.push_back(
        {text_or(element, "id", "unknown"), text_or(element, "name", "Unknown Channel"), n});
    // A wrapped sum would report fewer messages than there are.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - payload.total;
    payload.total = n > room ? std::numeric_limits<std::uint64_t>::max() : payload.total + n;
  }
  return payload;
}

std::string unread_payload_json(const UnreadCountPayload& payload) {
  // Written out directly: a list of many channels is not worth a JSON tree of its own.
  auto text = [](const std::string& value) {
    return casement::Json(value).dump(-1, ' ', false, casement::Json::error_handler_t::replace);
  };
  std::string json = "{\"total\":" + std::to_string(payload.total) + ",\"channels\":[";
  bool first = true;
  for (const ChannelUnread& channel : payload.channels) {
    if (!first) json += ',';
    first = false;
    json += "{\"channel_id\":" + text(channel.channel_id);
    json += ",\"channel_name\":" + text(channel.channel_name);
    json += ",\"unread_count\":" + std::to_string(channel.unread_count) + '}';
  }
  json += "]}";
  return json;
}

NotificationText notification_text(const UnreadCountPayload& payload) {
  const auto& channels = payload.channels;
  NotificationText text;
  if (channels.size() == 1) {
    text.title = "#" + channels[0].channel_name;
    text.body = messages(channels[0].unread_count);
    return text;
  }
  text.title = messages(payload.total);
  text.body = "In ";
  const std::size_t named = channels.size() < 4 ? channels.size() : 3;
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) text.body += ", ";
    text.body += channels[i].channel_name;
  }
  if (channels.size() > named) {
    text.body += " and " + std::to_string(channels.size() - named) + " more";
  }
  return text;
}

asio::awaitable<PollOutcome> poll_unread_counts(const SyncContext& context,
                                                const TickConfig& config) {
  JsonOutcome got =
      co_await get_json(context, config.backend_url + "/api/channels", config.session_cookie);
  if (!got.json) co_return PollOutcome(std::move(got.failure));
  UnreadCountPayload payload = read_channel_list(*got.json);
  got.json.reset();
  if (payload.total == 0) co_return PollOutcome(std::uint64_t{0});

  (void)casement::emit_to_all_pages_text(context.app, kUnreadEvent, unread_payload_json(payload));

  // The focus query waits for the main thread and the server's answer is a D-Bus round trip:
  // both run as a blocking job that owns everything it uses.
  NotificationText text = notification_text(payload);
  auto job = [app = context.app, show = context.hooks.show_notification, text = std::move(text)]() {
    Shown shown;
    // One trip to the main thread for both questions; no main window counts as not focused.
    casement::Expected<bool> focused = casement::call_on_main_thread(app, [&app] {
      std::optional<casement::WindowRef> main = casement::find_window(app, "main");
      if (!main) return false;
      casement::Expected<bool> has_focus = casement::window_has_focus(*main);
      return has_focus && *has_focus;
    });
    shown.focused = focused && *focused;
    if (shown.focused) return shown;
    casement::plugins::Notification notification{text.title, text.body, kIconName, kGroup};
    casement::Expected<void> result = show(app, notification);
    if (!result) {
      shown.failure =
          casement::plugins::describe_notification_error(casement::Error{result.error()});
    }
    return shown;
  };
  Shown shown = co_await casement::run_blocking(std::move(job));
  if (shown.failure)
    context.hooks.print_line("[BG] Failed to show notification: " + *shown.failure);
  co_return PollOutcome(payload.total);
}

}  // namespace quillmoor::background_service

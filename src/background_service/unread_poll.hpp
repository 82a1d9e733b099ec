// The unread poll of a sync tick: the channels with unread messages, their event and one
// desktop notification that sums them up.
#pragma once

#include "background_service/sync_task.hpp"

#include <casement/json.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quillmoor::background_service {

struct ChannelUnread {
  std::string channel_id;
  std::string channel_name;
  std::uint64_t unread_count = 0;
};

struct UnreadCountPayload {
  std::uint64_t total = 0;  // saturates at 2^64 - 1
  std::vector<ChannelUnread> channels;
};

// The channels of a "/api/channels" answer that have unread messages, in the backend's order.
UnreadCountPayload read_channel_list(const casement::Json& body);

// {"total":…,"channels":[{"channel_id":…,"channel_name":…,"unread_count":…},…]}
std::string unread_payload_json(const UnreadCountPayload& payload);

struct NotificationText {
  std::string title;
  std::string body;
};
// The title and body for the channels of `payload` (at least one).
NotificationText notification_text(const UnreadCountPayload& payload);

// The total unread count, or the failure text.
using PollOutcome = std::variant<std::uint64_t, std::string>;
asio::awaitable<PollOutcome> poll_unread_counts(const SyncContext& context,
                                                const TickConfig& config);

}  // namespace quillmoor::background_service

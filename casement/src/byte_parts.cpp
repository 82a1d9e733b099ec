#include "byte_parts.hpp"

#include "app_state.hpp"
#include "byte_text.hpp"
#include "casement/boundary.hpp"
#include "casement/json.hpp"
#include "casement/runtime.hpp"
#include "main_thread.hpp"

#include <platform/base64.hpp>
#include <platform/random.hpp>

#include <array>
#include <asio/post.hpp>
#include <new>
#include <stdexcept>
#include <utility>

namespace casement {
namespace {

constexpr std::string_view kPartPrefix = "{\"part\":";
constexpr std::size_t kMaxPartMessageBytes = 256;
// A page that leaves byte lists untaken holds at most this many sources (each an open file).
constexpr std::size_t kMaxPartedRepliesPerWindow = 8;
constexpr std::string_view kPartsGone = "the byte list's remaining parts are no longer kept";

std::string random_name() {
  std::array<std::uint8_t, 16> raw{};
  if (platform::fill_random_bytes(raw)) return {};
  return platform::encode_base64(raw);
}

// The text of the part of `count` bytes from `offset`: "b" and its byte text, or "e" and why it
// cannot be read.
std::string part_text(const ByteSource& source, std::uint64_t offset, std::uint64_t count) {
  std::string text;
  try {
    text.reserve(1 + byte_text_length(static_cast<std::size_t>(count)));
    text += kByteAnswerTag;
    if (auto failed = append_source_text(text, source, offset, count, ByteForm::Ascii)) {
      return "e" + *failed;
    }
  } catch (const std::bad_alloc&) {
    return "e" + std::string(kPartsGone);
  } catch (const std::length_error&) {
    return "e" + std::string(kPartsGone);
  }
  return text;
}

// After a part has been read: the source is kept for the next one, or dropped with the last part
// or a failure. A source dropped meanwhile (the page went, or too many were kept) stays dropped.
void part_read(const AppRef& app, const std::string& window_label, const std::string& name,
               const std::shared_ptr<const ByteSource>& source, std::uint64_t next, bool failed) {
  std::lock_guard lock(app.state().parted_replies_mutex);
  auto window = app.state().parted_replies.find(window_label);
  if (window == app.state().parted_replies.end()) return;
  auto kept = window->second.find(name);
  if (kept == window->second.end() || kept->second.source != source) return;
  if (failed || next >= source->size) {
    window->second.erase(kept);
    if (window->second.empty()) app.state().parted_replies.erase(window);
    return;
  }
  kept->second.offset = next;
  kept->second.reading = false;
}

void answer_text(PageMessage& message, std::string text) {
  if (message.reply) message.reply(std::move(text));
}

}  // namespace

bool answers_in_parts(const Reply& reply) {
  return reply.ok && reply.byte_source && reply.byte_source->size > kBytePartSize;
}

std::string start_parted_reply(const AppRef& app, const std::string& window_label,
                               std::shared_ptr<const ByteSource> source) {
  std::string name = random_name();
  if (name.empty()) return "e" + std::string(kPartsGone);
  const std::uint64_t size = source->size;
  {
    std::lock_guard lock(app.state().parted_replies_mutex);
    auto& kept = app.state().parted_replies[window_label];
    if (kept.size() >= kMaxPartedRepliesPerWindow) {
      auto oldest = kept.begin();
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->second.order < oldest->second.order) oldest = it;
      }
      kept.erase(oldest);
    }
    kept[name] = PartedReply{std::move(source), 0, app.state().next_parted_order++, false};
  }
  return "p" + std::to_string(size) + "," + name;
}

bool is_part_message(std::string_view text) {
  return text.starts_with(kPartPrefix);
}

void handle_part_message(const AppRef& app, PageMessage& message) {
  if (message.text.size() > kMaxPartMessageBytes)
    return answer_text(message, "e" + std::string(kPartsGone));
  Json parsed = Json::parse(message.text, nullptr, false);
  auto field = parsed.is_object() && parsed.size() == 1 ? parsed.find("part") : parsed.end();
  if (parsed.is_discarded() || field == parsed.end() || !field->is_string()) {
    return answer_text(message, "e" + std::string(kPartsGone));
  }
  const std::string name = field->get<std::string>();
  std::shared_ptr<const ByteSource> source;
  std::uint64_t offset = 0;
  {
    std::lock_guard lock(app.state().parted_replies_mutex);
    auto window = app.state().parted_replies.find(message.window_label);
    if (window != app.state().parted_replies.end()) {
      auto kept = window->second.find(name);
      // One part at a time: a second ask while one is on its way gets nothing of the list.
      if (kept != window->second.end() && !kept->second.reading) {
        kept->second.reading = true;
        source = kept->second.source;
        offset = kept->second.offset;
      }
    }
  }
  if (!source) return answer_text(message, "e" + std::string(kPartsGone));
  const std::uint64_t count = std::min<std::uint64_t>(source->size - offset, kBytePartSize);
  // Read on the blocking pool: the file may be slow, the main thread must not wait for it.
  asio::post(blocking_pool(), [app, window_label = message.window_label, name, source, offset,
                               count, reply = std::move(message.reply)]() mutable {
    guard_boundary("a byte list's part", [&] {
      std::string text = part_text(*source, offset, count);
      const bool failed = text.front() == 'e';
      on_main(app, [app, window_label, name, source, next = offset + count, failed,
                    reply = std::move(reply), text = std::move(text)]() mutable {
        part_read(app, window_label, name, source, next, failed);
        if (reply) reply(std::move(text));
      });
    });
  });
}

void forget_parted_replies(const AppRef& app, const std::string& window_label) {
  std::lock_guard lock(app.state().parted_replies_mutex);
  app.state().parted_replies.erase(window_label);
}

}  // namespace casement

// A byte list too large for one reply goes to the page in parts. The call's own reply is
// "p<size>,<name>"; the page then asks for the parts one after another with {"part": name},
// and each is read from its source only when asked for, so neither the list nor its whole
// text is ever held here, and the engine carries one part's text at a time.
#pragma once

#include "casement/app.hpp"
#include "casement/backend.hpp"
#include "casement/ipc.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace casement {

// The byte lists that one window's page is still taking, by name.
struct PartedReply {
  std::shared_ptr<const ByteSource> source;
  std::uint64_t offset = 0;  // of the next part
  std::uint64_t order = 0;   // when it was kept: the oldest goes first when too many are
  bool reading = false;      // a part is on its way
};

// A single call's answer that goes in parts.
bool answers_in_parts(const Reply& reply);

// Keeps the answer's source for the window's page and gives the call's reply text. Main thread.
std::string start_parted_reply(const AppRef& app, const std::string& window_label,
                               std::shared_ptr<const ByteSource> source);

// The page's {"part": name} message.
bool is_part_message(std::string_view text);
void handle_part_message(const AppRef& app, PageMessage& message);

// The window's page has gone: what it was still taking is dropped.
void forget_parted_replies(const AppRef& app, const std::string& window_label);

}  // namespace casement

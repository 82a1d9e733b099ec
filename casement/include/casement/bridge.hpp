// The page-to-native channel: what the shell adds to each page, how a message from the page
// becomes a routed CommandCall and its answer the message's own reply, how events go into
// the page.
#pragma once

#include "casement/app.hpp"
#include "casement/backend.hpp"
#include "casement/ipc.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace casement {

// The custom scheme that serves the isolation page.
inline constexpr std::string_view kIsolationScheme = "casement-isolation";

// A page message longer than this (in bytes of UTF-8) is refused before it is read.
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t{32} << 20;

// Registered once before the windows exist (the isolation page's scheme).
void install_bridge(const AppRef& app);

// Document-start scripts for a window's top frame: the global script interface, the
// isolation frame set-up, and the context's global page scripts.
std::vector<std::string> page_init_scripts(const AppContext& context, const WindowSettings& window);

// A message the page posted to the native handler. Unless the window shows a local page at
// that moment, it is refused unread; only sealed calls that open under the run-time key are
// routed. A single call's answer is its message's reply. A batch's reply is the JSON list of
// [callback id, answer text] ready once all its calls are routed (or at the first answer);
// later ones reach the page through the reply of its collect message ({"collect": token}).
void handle_page_message(const AppRef& app, PageMessage message);

// Drops what a window's page left unanswered (the page or the window has gone).
void forget_page_answers(const AppRef& app, const std::string& window_label);

// How a byte list is written: as ASCII text when it is a message's reply of its own (the
// leanest text a reply carries); as Base64 inside a batch's JSON list, where ASCII control
// characters would be escaped to six characters each.
enum class ByteForm { Ascii, Base64 };

// A byte list larger than this goes to the page in parts of this many bytes (whole groups of
// seven, so each part's text stands alone), each read when the page asks for it.
inline constexpr std::size_t kBytePartSize = std::size_t{7} * 3 * 128 * 1024;

// The text a call's answer crosses to the page as: "j" and the JSON text of a success value,
// "b" and a byte list as ASCII text (each group of up to seven bytes as their low seven bits,
// then one character of their high bits) or "B" and its Base64 text, "e" and a rejection text.
std::string page_answer_text(Reply reply, ByteForm form = ByteForm::Ascii);

// Delivers an event into the top frame of every window whose page is local at that moment.
void deliver_event_to_pages(const AppRef& app, std::string_view name,
                            const std::string& payload_json);

// True when `page_url`'s origin is the configured front-end origin, or the development
// origin in a development build (scheme, host and port compared whole).
bool is_local_page(const AppContext& context, std::string_view page_url);

}  // namespace casement

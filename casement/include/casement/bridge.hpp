// The page-to-native channel: what the shell adds to each page, how a message from the page
// becomes a routed CommandCall, how replies and events go back into the page.
#pragma once

#include "casement/app.hpp"
#include "casement/backend.hpp"
#include "casement/ipc.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace casement {

// The custom scheme that serves the isolation page.
inline constexpr std::string_view kIsolationScheme = "casement-isolation";
// The shell's own scheme: large replies are fetched from it once, by the calling page.
inline constexpr std::string_view kReplyScheme = "casement";

// Registered once before the windows exist (the isolation page's scheme and the like).
void install_bridge(const AppRef& app);

// Document-start scripts for a window's top frame: the global script interface, the
// isolation frame set-up, and the context's global page scripts.
std::vector<std::string> page_init_scripts(const AppContext& context, const WindowSettings& window);

// A message the page posted to the native handler. Only sealed calls that open under the
// run-time key are routed; everything else is refused.
void handle_page_message(const AppRef& app, const std::string& window_label,
                         const std::string& message, const std::string& page_url);

// Delivers an event into the top frame of every window's page.
void deliver_event_to_pages(const AppRef& app, std::string_view name,
                            const std::string& payload_json);

// True when `page_url`'s origin is the configured front-end origin, or the development
// origin in a development build (scheme, host and port compared whole).
bool is_local_page(const AppContext& context, std::string_view page_url);

}  // namespace casement

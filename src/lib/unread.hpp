// The unread count: in the tray icon's tooltip, and as a badge over the taskbar entry.
#pragma once

#include <casement/app.hpp>
#include <casement/ipc.hpp>

#include <cstdint>
#include <string>

namespace quillmoor {

// "QuillMoor", or "QuillMoor — N unread message(s)".
std::string tray_tooltip_text(std::uint32_t count);

// Sets the tooltip of the tray icon "main" on the main thread; nothing when there is no
// such icon. Reports nothing.
void update_tray_tooltip(casement::AppRef app, std::uint32_t count);

void set_badge_count(casement::CommandCall call);
void set_tray_unread(casement::CommandCall call);

}  // namespace quillmoor

// The dialog plug-in: native dialogs for the page and for native code.
//
// Page commands (JSON arguments):
// - open {options?: {title?, defaultPath?, filters?: [{name, extensions: [..]}], multiple?,
//   directory?}}: the chosen path, a list of paths when "multiple", or null when cancelled;
// - save {options?: {title?, defaultPath?, filters?}}: the chosen path or null;
// - message {message, title?, kind?: "info" | "warning" | "error", okLabel?}: true once the
//   user pressed the button, false when the dialog was closed otherwise;
// - ask {message, title?, kind?, okLabel?, cancelLabel?}: true for "Yes", false for "No" or
//   closed; confirm is the same with "OK" and "Cancel".
// Each call gets a dialog of its own, modal to the window "main"; they are shown one after
// another, never blocking the main loop, and at most kMaxWaitingDialogs wait at once.
#pragma once

#include "casement/app.hpp"
#include "casement/backend.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace casement::plugins {

// Dialogs shown or waiting at one time; beyond this a call is refused at once.
inline constexpr std::size_t kMaxWaitingDialogs = 32;
// A dialog shows this much of a message (and of a title, a label) at most.
inline constexpr std::size_t kMaxShownMessageBytes = 8192;
inline constexpr std::size_t kMaxShownTitleBytes = 256;

Plugin dialog_plugin();

// Shows the open-file dialog from the main thread and waits, without blocking the calling
// thread, for the user's choice: the chosen path as UTF-8 text (bytes that are not UTF-8 become
// U+FFFD), or none when the user cancelled, when a chosen URL has no local path, or when the
// event loop has already ended. The main loop stays live while the dialog is open.
asio::awaitable<std::optional<std::string>> ask_user_for_file(AppRef app,
                                                              FileDialogOptions options);

// What a dialog handed back, as a path text: a "file:" URL becomes its local path, any other
// URL gives none.
std::optional<std::string> chosen_path_text(std::string_view chosen);

// `text` as valid UTF-8 of at most `max_bytes` bytes, cut on a character boundary and marked
// with "…" when it was longer.
std::string shown_text(std::string_view text, std::size_t max_bytes);

}  // namespace casement::plugins

// The dialog plug-in: the native open-file dialog for native code.
#pragma once

#include "casement/app.hpp"
#include "casement/backend.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace casement::plugins {

// The plug-in "dialog". Its page commands are not served yet: every
// "plugin:dialog|..." key is answered as a command that does not exist.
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

}  // namespace casement::plugins

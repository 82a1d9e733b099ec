// The page's access to the user's files: reading a dropped file and the open-file dialog.
#pragma once

#include <casement/backend.hpp>
#include <casement/ipc.hpp>

#include <asio/awaitable.hpp>

namespace quillmoor {

// "All Files", "Images", "Documents", in this order.
casement::FileDialogOptions pick_file_dialog_options();

asio::awaitable<void> read_dropped_file(casement::CommandCall call);
asio::awaitable<void> pick_file(casement::CommandCall call);

}  // namespace quillmoor

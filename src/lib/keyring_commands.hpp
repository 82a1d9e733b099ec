// The page's slot for its seed envelope in the user's credential store, one entry per user id.
#pragma once

#include <casement/ipc.hpp>

namespace quillmoor {

void keyring_store_seed(casement::CommandCall call);
void keyring_get_seed(casement::CommandCall call);
void keyring_delete_seed(casement::CommandCall call);
void keyring_is_available(casement::CommandCall call);

}  // namespace quillmoor
